// The loops of the engine's pointwise convolution of a few result channels over blocks of source
// channels (see mkl_narrow_pointwise.h).
#pragma once

#include <cstdint>

namespace ns_qim {

constexpr int64_t kNarrowBlock = 8;  // Source channels of a block.

struct NarrowPointwiseGeometry {
  int64_t batch;
  int64_t blocks;    // Of the source.
  int64_t pixels;    // Rows times columns.
  int64_t channels;  // Of the result.
  float low;         // The clamp of the activation.
  float high;
};

// `source` {batch, blocks, pixels, 8}; `weights` {channels, blocks, 8}, zero for the source's
// padding channels; `bias` {channels}, zero where the layer has none; `result` planar, {batch,
// channels, pixels}.
struct NarrowPointwiseOperands {
  const float* source;
  const float* weights;
  const float* bias;
  float* result;
};

using NarrowPointwiseFunction = void(const NarrowPointwiseGeometry& geometry,
                                     const NarrowPointwiseOperands& operands);

// The processor's best form.
NarrowPointwiseFunction* NarrowPointwise();

}  // namespace ns_qim
