// What the channels-last convolution kernels of this folder have in common on either side of
// their loops: the extent they take from a checked shape, what they do to a result before they
// store it, and for the tiled ones, where their tiles lie.
#pragma once

#include "dnnl/convolution_plan.h"

namespace ns_qim::runtime {

// What a run adds to each result before it stores it: `addend` (a tensor of the result's shape
// and layout) if given, then a clamp to [low, high].
struct ConvolutionTail {
  const float* addend = nullptr;
  float low = -__builtin_inff();
  float high = __builtin_inff();
};

// Copies the batch, the source and result extents and the leading pads of a 2-D shape, whose
// layout is {batch, channels, height, width}, into a kernel's geometry; the rest is the kernel's.
template <typename Geometry>
void TakeExtent(const ConvolutionShape& shape, Geometry& geometry) {
  geometry.batch = shape.in[0];
  geometry.inHeight = shape.in[2];
  geometry.inWidth = shape.in[3];
  geometry.channels = shape.in[1];
  geometry.outHeight = shape.out[2];
  geometry.outWidth = shape.out[3];
  geometry.outChannels = shape.out[1];
  geometry.padTop = shape.window.padsBegin[0];
  geometry.padLeft = shape.window.padsBegin[1];
}

// The tiles of the tiled kernels along one axis of `results` results, `size` results a tile. A
// window of dilation d takes every d-th pixel, so the results of each residue class modulo d are
// an undilated convolution of the source pixels of one class: a tile holds results d apart, and
// its patch source pixels d apart. Tile i starts at result TileOrigin(i, size, d); the tiles of a
// class lie size * d apart, and their first results are those whose remainder modulo size * d is
// below d. Without dilation these are the plain tiles of `size` results.
inline constexpr int64_t TileOrigin(int64_t tile, int64_t size, int64_t dilation) {
  return tile / dilation * size * dilation + tile % dilation;
}
inline constexpr int64_t TilesAlong(int64_t results, int64_t size, int64_t dilation) {
  const int64_t span = size * dilation;
  return results / span * dilation + (results % span < dilation ? results % span : dilation);
}
// Results along one axis times the taps of a window of `kernel` taps that meet the source for
// each: the products of the channels that a direct sum over the source takes.
inline constexpr int64_t LiveTapsAlong(int64_t in, int64_t out, int64_t pad, int64_t dilation,
                                       int64_t kernel) {
  int64_t live = 0;
  for (int64_t k = 0; k < kernel; ++k) {
    const int64_t first = pad - k * dilation > 0 ? pad - k * dilation : 0;
    const int64_t last = in + pad - k * dilation < out ? in + pad - k * dilation : out;
    live += last > first ? last - first : 0;
  }
  return live;
}

// The same over both axes of a kernel's geometry, for a square window of `kernel` taps a side.
template <typename Geometry>
constexpr int64_t LiveTaps(const Geometry& g, int64_t kernel) {
  return LiveTapsAlong(g.inHeight, g.outHeight, g.padTop, g.dilationY, kernel) *
         LiveTapsAlong(g.inWidth, g.outWidth, g.padLeft, g.dilationX, kernel);
}

// The results of the tile that starts at `origin` that exist.
inline constexpr int64_t TileResults(int64_t origin, int64_t size, int64_t dilation,
                                     int64_t results) {
  const int64_t left = (results - origin + dilation - 1) / dilation;
  return left < size ? left : size;
}

}  // namespace ns_qim::runtime
