// The loops of the engine's depthwise convolution of planar images (see mkl_image_depthwise.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ns_qim {

// Channels of one block of the result.
constexpr int64_t kImageDepthwiseBlock = 8;

// One spatial axis of the window, in elements.
struct DepthwiseAxis {
  int64_t in;
  int64_t out;
  int64_t kernel;
  int64_t stride;
  int64_t dilation;
  int64_t padBegin;

  // Where tap `k` lies on the source for result 0; may be negative.
  int64_t Offset(int64_t k) const { return k * dilation - padBegin; }
  // The results whose tap at `offset` lies on the source: [First, Last).
  int64_t First(int64_t offset) const {
    return offset >= 0 ? 0 : std::min(out, (-offset + stride - 1) / stride);
  }
  int64_t Last(int64_t offset) const {
    return offset >= in ? 0 : std::min(out, (in - 1 - offset) / stride + 1);
  }
  // Elements of one phase of a source line: every stride-th element from some start.
  int64_t PhaseLength() const { return (in + stride - 1) / stride; }
};

struct DepthwiseGeometry {
  int64_t batch;
  int64_t channels;  // At most one block.
  DepthwiseAxis rows;
  DepthwiseAxis columns;
  float low;  // The clamp of the activation.
  float high;
  bool planar;  // The result has the layout of the source rather than a block of channels.

  // Floats of scratch that a run needs: a row of results for each channel of the block, then the
  // phases of one source line.
  int64_t ScratchFloats() const {
    return kImageDepthwiseBlock * columns.out + columns.stride * columns.PhaseLength();
  }
};

// Where one tap of a kernel row reads, worked out once: result x, for x in [first, last), reads
// element `start + x` of phase `phase` of a source line, or of the line itself at stride 1.
struct DepthwiseColumnTap {
  int64_t phase;
  int64_t start;
  int64_t first;
  int64_t last;
};

// One for each tap of a kernel row.
std::vector<DepthwiseColumnTap> ColumnTaps(const DepthwiseAxis& columns);

// Planar `source` {batch, channels, rows, columns}; `weights` {channels, kernel rows, kernel
// columns}; `bias` {channels} or null; `result` planar like the source, or {batch, 1, rows,
// columns, 8} with the channels past `channels` zero.
struct DepthwiseOperands {
  const float* source;
  const float* weights;
  const float* bias;
  float* result;
  float* scratch;
  const DepthwiseColumnTap* columnTaps;  // ColumnTaps of the geometry's columns.
};

using DepthwiseFunction = void(const DepthwiseGeometry& geometry,
                               const DepthwiseOperands& operands);

// The processor's best form.
DepthwiseFunction* ImageDepthwise();

}  // namespace ns_qim
