#include <array>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/winograd_convolution.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kKernel = 3;
// The source channels and result channels come in vectors of this many floats.
constexpr int64_t kVector = 8;
// Transformed weights up to this size stay in the last-level cache from one run to the next.
constexpr int64_t kCachedWeightBytes = int64_t{4} << 20;

// The weights' transform for the points 0, 1, -1, 2, -2 and infinity.
constexpr std::array<std::array<double, kKernel>, kWinogradPatch> kWeightTransform{{
    {1.0 / 4, 0, 0},
    {-1.0 / 6, -1.0 / 6, -1.0 / 6},
    {-1.0 / 6, 1.0 / 6, -1.0 / 6},
    {1.0 / 24, 1.0 / 12, 1.0 / 6},
    {1.0 / 24, -1.0 / 12, 1.0 / 6},
    {0, 0, 1},
}};

bool HasFusedMultiplyAdd() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}

}  // namespace

WinogradGeometry GeometryOf(const ConvolutionShape& shape) {
  WinogradGeometry geometry{.batch = shape.in[0],
                            .inHeight = shape.in[2],
                            .inWidth = shape.in[3],
                            .channels = shape.in[1],
                            .outHeight = shape.out[2],
                            .outWidth = shape.out[3],
                            .outChannels = shape.out[1],
                            .padTop = shape.window.padsBegin[0],
                            .padLeft = shape.window.padsBegin[1]};
  // Measured on one AVX2 core: 12 tiles took 5 to 20 % less time than 24 or 48 for 16 to 256
  // channels, where 512 to 512 channels on 14 x 14 took 25 % more.
  constexpr int64_t kCachedBlock = 12;
  constexpr int64_t kStreamedBlock = 24;
  geometry.blockTiles =
      geometry.WeightBytes() <= kCachedWeightBytes ? kCachedBlock : kStreamedBlock;
  return geometry;
}

bool SuitsWinograd(const ConvolutionShape& shape) {
  if ((CpuFeatures & kCpuAvx2) == 0 || !HasFusedMultiplyAdd()) return false;
  const DnnlWindow& window = shape.window;
  if (shape.in.size() != 4 || shape.groups != 1 || window.kernel != Dims{kKernel, kKernel} ||
      window.strides != Dims{1, 1} || window.Gaps() != Dims{0, 0}) {
    return false;
  }
  const WinogradGeometry geometry = GeometryOf(shape);
  if (geometry.channels % kVector != 0 || geometry.outChannels % kVector != 0) return false;
  // Padding wider than the window would leave tiles that see nothing but zeros.
  for (size_t axis = 0; axis < 2; ++axis) {
    if (window.padsBegin[axis] > kKernel - 1 || window.padsEnd[axis] > kKernel - 1) return false;
  }
  // Each run streams the transformed weights once per block of tiles, so a map of few tiles
  // pays for them only while they stay in the cache: measured on one AVX2 core, 128 to 128
  // channels on 10 x 10 (9 tiles, 2.4 MB) took half the library's time, 512 to 512 on 7 x 7
  // (4 tiles, 38 MB) nearly as long, and on 3 x 3 (one tile) three times as long. The
  // transformed weights are also four times the size of the given ones, which the step no longer
  // needs: larger ones are taken only on maps of many tiles, whose activations outweigh them. So
  // 256 to 256 channels on 14 x 14 (16 tiles, 9.4 MB) stay with the library, although there the
  // tiles took 40 % of its time.
  constexpr int64_t kFewestChannels = 16;
  constexpr int64_t kFewestTiles = 4;
  constexpr int64_t kTilesForAnyWeights = 64;
  const int64_t tiles = geometry.TilesDown() * geometry.TilesAcross();
  return geometry.channels >= kFewestChannels && geometry.outChannels >= kFewestChannels &&
         tiles >= kFewestTiles &&
         (tiles >= kTilesForAnyWeights || geometry.WeightBytes() <= kCachedWeightBytes);
}

std::vector<float> WinogradWeights(const WinogradGeometry& geometry, const float* weights) {
  const int64_t channels = geometry.channels;
  const int64_t packed = geometry.PackedOutChannels();
  std::vector<float> transformed(kWinogradPoints * packed * channels);
  for (int64_t k = 0; k < geometry.outChannels; ++k) {
    for (int64_t c = 0; c < channels; ++c) {
      const float* g = weights + (k * channels + c) * kKernel * kKernel;
      // G g, then (G g) G^T.
      std::array<std::array<double, kKernel>, kWinogradPatch> left{};
      for (int64_t i = 0; i < kWinogradPatch; ++i) {
        for (int64_t j = 0; j < kKernel; ++j) {
          for (int64_t t = 0; t < kKernel; ++t)
            left[i][j] += kWeightTransform[i][t] * g[t * kKernel + j];
        }
      }
      const int64_t column = k / kWinogradLanes;
      const int64_t lane = k % kWinogradLanes;
      for (int64_t i = 0; i < kWinogradPatch; ++i) {
        for (int64_t j = 0; j < kWinogradPatch; ++j) {
          double point = 0;
          for (int64_t t = 0; t < kKernel; ++t) point += left[i][t] * kWeightTransform[j][t];
          const int64_t p = i * kWinogradPatch + j;
          transformed[((p * (packed / kWinogradLanes) + column) * channels + c) * kWinogradLanes +
                      lane] = static_cast<float>(point);
        }
      }
    }
  }
  return transformed;
}

size_t WinogradScratchBytes(const WinogradGeometry& geometry) {
  const int64_t floats =
      kWinogradPoints * geometry.blockTiles * (geometry.channels + geometry.PackedOutChannels());
  return static_cast<size_t>(floats) * sizeof(float);
}

}  // namespace ns_qim::runtime
