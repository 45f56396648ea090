// Dense 2-D convolutions of windows larger than one pixel, over values that lie channels last, as
// one matrix product: each result pixel's window of the source, gathered into a row (taps in
// order, each tap's channels in a run), times the weights packed in columns of sixteen result
// channels. The library's direct kernels over channels last block their registers along a result
// row, which on small maps and at stride 2 leaves them short of the rate of a matrix product;
// the product keeps it on any map, and on maps of up to a few hundred pixels reads each weight
// once per run.
//
// A dilated window on a small map meets the source at only some of its taps, and each tap at
// only part of the map; on a map of a few pixels across, even a dense window's border taps meet
// padding at a good share of the results. Such a convolution is a sum of products tap by tap
// instead: each tap's weights times the source pixels that it meets, added to the results of the
// rectangle where it meets them, so that nothing is multiplied by padding and each weight is
// still read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/convolution_tail.h"

namespace ns_qim::runtime {

inline constexpr int64_t kPatchLanes = 16;  // Result channels of one packed weight column.
// Floats of a gathered row that one pass over the weights takes: a column's weights for them
// (16 KB) stay in the first-level cache while every block of rows passes over them.
inline constexpr int64_t kPatchPassDepth = 256;
// Pixels of gathered rows whose share of one pass over the weights (1 KB each) stays in the
// second-level cache while every column of weights passes over it; a map of no more pixels reads
// each weight once per run. Deep windows gather fewer, to keep the scratch memory within bounds.
inline constexpr int64_t kPatchBlockPixels = 256;

// A tap of the window, and the results whose windows meet the source there.
struct PatchTap {
  int64_t tap = 0;  // ky * kernelWidth + kx.
  int64_t top = 0;  // Result rows [top, bottom) and columns [left, right).
  int64_t bottom = 0;
  int64_t left = 0;
  int64_t right = 0;

  int64_t Pixels() const { return (bottom - top) * (right - left); }
};

// The dimensions that the kernel walks, from a checked convolution shape.
struct PatchGeometry {
  int64_t batch = 0;
  int64_t inHeight = 0;
  int64_t inWidth = 0;
  int64_t channels = 0;
  int64_t outHeight = 0;
  int64_t outWidth = 0;
  int64_t outChannels = 0;
  int64_t kernelHeight = 1;
  int64_t kernelWidth = 1;
  int64_t strideY = 1;
  int64_t strideX = 1;
  int64_t padTop = 0;
  int64_t padLeft = 0;
  int64_t dilationY = 1;
  int64_t dilationX = 1;
  int64_t blockPixels = 0;  // Result pixels gathered at once.
  // Products tap by tap, over the taps that meet the source; else of whole gathered windows.
  bool byTap = false;
  std::vector<PatchTap> taps;

  // Floats of a gathered row: every tap's channels.
  int64_t Depth() const { return kernelHeight * kernelWidth * channels; }
  int64_t Pixels() const { return outHeight * outWidth; }
  int64_t PackedOutChannels() const {
    return (outChannels + kPatchLanes - 1) / kPatchLanes * kPatchLanes;
  }
  // Floats of the packed weights.
  int64_t PackedFloats() const {
    const int64_t depth = byTap ? static_cast<int64_t>(taps.size()) * channels : Depth();
    return depth * PackedOutChannels();
  }
};

// Whether the product outruns the library's kernels on this processor for the shape: 2-D, no
// groups, a window that meets the source at more than one pixel, and enough source channels to
// gather at speed.
bool SuitsPatchProduct(const ConvolutionShape& shape);
PatchGeometry PatchGeometryOf(const ConvolutionShape& shape);

// The taps that meet the source somewhere, each with its rectangle of results.
std::vector<PatchTap> LiveTapsOf(const PatchGeometry& geometry);

// The weights {outChannels, channels, kernelHeight, kernelWidth} in the order in which the kernel
// reads them, so that a run streams them once from start to end. For whole windows: for each pass
// of kPatchPassDepth floats of a gathered row (taps, and each tap's source channels), each column
// of kPatchLanes result channels, each float of the pass, the column's lanes. Tap by tap: for
// each of `taps`, each column, each source channel, the column's lanes. Lanes past the result
// channels are zero. Writes PackedFloats() floats to `packed`, which holds zeros.
void PackPatchWeights(const PatchGeometry& geometry, const float* weights, float* packed);

size_t PatchScratchBytes(const PatchGeometry& geometry);

// `bias` may be null. `scratch` holds PatchScratchBytes(geometry), aligned to 64.
void RunPatchProduct(const PatchGeometry& geometry, const float* source, const float* weights,
                     const float* bias, const ConvolutionTail& tail, float* result,
                     std::span<std::byte> scratch);

}  // namespace ns_qim::runtime
