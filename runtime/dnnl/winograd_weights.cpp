#include <array>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/winograd_convolution.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kKernel = 3;
// The source channels and result channels come in vectors of this many floats.
constexpr int64_t kVector = 8;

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
  return {.batch = shape.in[0],
          .inHeight = shape.in[2],
          .inWidth = shape.in[3],
          .channels = shape.in[1],
          .outHeight = shape.out[2],
          .outWidth = shape.out[3],
          .outChannels = shape.out[1],
          .padTop = shape.window.padsBegin[0],
          .padLeft = shape.window.padsBegin[1]};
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
  constexpr int64_t kFewestChannels = 16;
  constexpr int64_t kFewestTiles = 16;
  return geometry.channels >= kFewestChannels && geometry.outChannels >= kFewestChannels &&
         geometry.TilesDown() * geometry.TilesAcross() >= kFewestTiles;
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
      kWinogradPoints * kWinogradBlockTiles * (geometry.channels + geometry.PackedOutChannels());
  return static_cast<size_t>(floats) * sizeof(float);
}

}  // namespace ns_qim::runtime
