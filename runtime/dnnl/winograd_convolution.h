// Stride-1 3 x 3 convolutions by the minimal filtering algorithm: each 4 x 4 block of the result
// comes from a 6 x 6 patch of the source, whose 36 transformed points each need one product of
// the channels with transformed weights. That is 36 multiplications where direct convolution
// takes 144, for the price of transforming the patches in and the products out, which pays on
// maps of many tiles with enough channels on both sides.
//
// The source and the result lie channels last, or in blocks of eight channels per plane (a
// layout of the library's, whose padding channels are zeros). The transforms' points are
// chosen for rounding, which grows with their coefficients: on random data the error stays
// within a few 1e-6 of the result's largest magnitude.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/convolution_tail.h"

namespace ns_qim::runtime {

inline constexpr int64_t kWinogradTile = 4;     // Result pixels per tile edge.
inline constexpr int64_t kWinogradPatch = 6;    // Source pixels per patch edge.
inline constexpr int64_t kWinogradPoints = 36;  // kWinogradPatch squared.
inline constexpr int64_t kWinogradLanes = 16;   // Result channels of one packed weight column.

// The dimensions that the kernel walks, from a checked convolution shape.
struct WinogradGeometry {
  int64_t batch = 0;
  int64_t inHeight = 0;
  int64_t inWidth = 0;
  int64_t channels = 0;
  int64_t outHeight = 0;
  int64_t outWidth = 0;
  int64_t outChannels = 0;
  int64_t padTop = 0;
  int64_t padLeft = 0;
  int64_t dilationY = 1;  // Tiles of results a dilation apart, as TileOrigin lays them out.
  int64_t dilationX = 1;
  // Where channels c to c + 7 of pixel p of an image start, in floats from the image's first:
  // p * pixelStep + c / 8 * blockStep. Images follow each other at channels * height * width.
  int64_t inPixelStep = 0;
  int64_t inBlockStep = 0;
  int64_t outPixelStep = 0;
  int64_t outBlockStep = 0;
  // Tiles whose patches and products are kept at once, a multiple of the products' register
  // block: few enough that both stay in the second-level cache, unless the weights are so large
  // that reading them once per block costs more.
  int64_t blockTiles = 0;

  int64_t TilesDown() const { return TilesAlong(outHeight, kWinogradTile, dilationY); }
  int64_t TilesAcross() const { return TilesAlong(outWidth, kWinogradTile, dilationX); }
  // The result channels rounded up to whole columns of packed weights.
  int64_t PackedOutChannels() const {
    return (outChannels + kWinogradLanes - 1) / kWinogradLanes * kWinogradLanes;
  }
  int64_t WeightBytes() const {
    return kWinogradPoints * PackedOutChannels() * channels * static_cast<int64_t>(sizeof(float));
  }
};

// Whether the shape is one that this kernel runs faster than the library's direct kernels on this
// processor: 2-D, 3 x 3, stride 1, no groups, channel counts that are whole vectors, enough tiles
// per weight to repay the transformed weights, which are four times as large, and for a dilated
// window, few enough tiles beside the taps that meet the source.
bool SuitsWinograd(const ConvolutionShape& shape);
WinogradGeometry GeometryOf(const ConvolutionShape& shape);

// The same for a source and a result in blocks of eight channels, without dilation: any channel
// counts, each rounded up to whole blocks, and so the weights are those of the rounded counts,
// zero where they add channels.
bool SuitsBlockedWinograd(const ConvolutionShape& shape);
WinogradGeometry BlockedGeometryOf(const ConvolutionShape& shape);

// The weights {outChannels, channels, 3, 3} transformed, as the kernel reads them: for each point,
// each column of kWinogradLanes result channels, each source channel, the column's lanes; lanes
// past the result channels are zero. Computed in double.
std::vector<float> WinogradWeights(const WinogradGeometry& geometry, const float* weights);
// The same into `transformed`, WeightBytes() of them, every float of which it writes.
void WinogradWeights(const WinogradGeometry& geometry, const float* weights,
                     std::span<float> transformed);
// The two forms that it chooses between by the processor, which give the very same floats; apart
// so that a test can compare them.
void PortableWinogradWeights(const WinogradGeometry& geometry, const float* weights,
                             std::span<float> transformed);
void Avx2WinogradWeights(const WinogradGeometry& geometry, const float* weights,
                         std::span<float> transformed);

size_t WinogradScratchBytes(const WinogradGeometry& geometry);

// `bias` may be null. `scratch` holds WinogradScratchBytes(geometry), aligned to 64.
void RunWinograd(const WinogradGeometry& geometry, const float* source, const float* weights,
                 const float* bias, const ConvolutionTail& tail, float* result,
                 std::span<std::byte> scratch);

}  // namespace ns_qim::runtime
