// Stride-1 3 x 3 convolutions on small maps by 2 x 2 tiles of the minimal filtering algorithm:
// each tile of the result comes from a 4 x 4 patch of the source, whose 16 transformed points
// each need one product of the channels with transformed weights, where direct convolution takes
// 36. The 4 x 4 tiles of winograd_convolution.h need fewer still, but their weights are four
// times the given ones, and a map of few tiles streams them from memory on every run; these are
// 16/9 of them. The transforms' coefficients are 0, 1 and 1/2, so the rounding stays close to
// that of a direct sum, and a source value reaches only the results whose windows hold it, so a
// NaN spreads no further than through the direct sum. An infinity meets both signs of the
// transforms, and so a tile whose results are not all finite is summed directly instead.
//
// Dilated windows take tiles of results a dilation apart (TileOrigin in convolution_tail.h); the
// tiles of every residue class run as one set, so that the weights are still read once a run.
//
// The source and the result lie channels last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/convolution_tail.h"

namespace ns_qim::runtime {

inline constexpr int64_t kSmallTile = 2;     // Result pixels per tile edge.
inline constexpr int64_t kSmallPatch = 4;    // Source pixels per patch edge.
inline constexpr int64_t kSmallPoints = 16;  // kSmallPatch squared.
inline constexpr int64_t kSmallLanes = 16;   // Result channels of one packed weight column.

// The dimensions that the kernel walks, from a checked convolution shape.
struct SmallTileGeometry {
  int64_t batch = 0;
  int64_t inHeight = 0;
  int64_t inWidth = 0;
  int64_t channels = 0;
  int64_t outHeight = 0;
  int64_t outWidth = 0;
  int64_t outChannels = 0;
  int64_t padTop = 0;
  int64_t padLeft = 0;
  int64_t dilationY = 1;
  int64_t dilationX = 1;

  int64_t TilesDown() const { return TilesAlong(outHeight, kSmallTile, dilationY); }
  int64_t TilesAcross() const { return TilesAlong(outWidth, kSmallTile, dilationX); }
  int64_t Tiles() const { return TilesDown() * TilesAcross(); }
  // The result channels rounded up to whole columns of packed weights.
  int64_t PackedOutChannels() const {
    return (outChannels + kSmallLanes - 1) / kSmallLanes * kSmallLanes;
  }
  int64_t WeightFloats() const { return kSmallPoints * PackedOutChannels() * channels; }
};

// Whether the kernel outruns the others for the shape on this processor: 2-D, 3 x 3, stride 1, no
// groups, channel counts that are whole vectors, a map too small for the 4 x 4 tiles to repay
// their weights, and tiles that take enough fewer multiplications than the taps that meet the
// source.
bool SuitsSmallTiles(const ConvolutionShape& shape);
SmallTileGeometry SmallTileGeometryOf(const ConvolutionShape& shape);

// The weights {outChannels, channels, 3, 3} transformed, as the kernel reads them: for each
// point, each column of kSmallLanes result channels, each source channel, the column's lanes.
// Writes WeightFloats() floats to `packed`, zeros in the lanes past the result channels.
void PackSmallTileWeights(const SmallTileGeometry& geometry, const float* weights, float* packed);

size_t SmallTileScratchBytes(const SmallTileGeometry& geometry);

// `bias` may be null. `scratch` holds SmallTileScratchBytes(geometry), aligned to 64.
void RunSmallTiles(const SmallTileGeometry& geometry, const float* source, const float* weights,
                   const float* bias, const ConvolutionTail& tail, float* result,
                   std::span<std::byte> scratch);

}  // namespace ns_qim::runtime
