#include <algorithm>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/winograd_convolution.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kKernel = 3;
// The source channels and result channels come in vectors of this many floats.
constexpr int64_t kVector = 8;
// Transformed weights up to this size stay in the last-level cache from one run to the next.
constexpr int64_t kCachedWeightBytes = int64_t{4} << 20;

// The weights' transform along one axis, for the points 0, 3/2, -3/2, 2/3, -2/3 and infinity:
// the rows (1, 0, 0), (8, 12, 18) / 65, (8, -12, 18) / 65, -(81/2, 27, 18) / 65,
// -(81/2, -27, 18) / 65, (0, 0, 1). Products by the constants, which in double lose nothing that
// a float keeps, where division took most of the load of a convolution's weights. For a column's
// lanes side by side, each row of the spread one loop that the compiler keeps in vectors, which
// took three quarters of the time of the same sums lane by lane.
void SpreadEach(const double* a, const double* b, const double* c, double (*out)[kWinogradLanes]) {
  constexpr double kNear = 8.0 / 65, kNearOdd = 12.0 / 65, kLast = 18.0 / 65;
  constexpr double kFar = 81.0 / 130, kFarOdd = 27.0 / 65;
  for (int64_t l = 0; l < kWinogradLanes; ++l) out[0][l] = a[l];
  for (int64_t l = 0; l < kWinogradLanes; ++l)
    out[1][l] = a[l] * kNear + b[l] * kNearOdd + c[l] * kLast;
  for (int64_t l = 0; l < kWinogradLanes; ++l)
    out[2][l] = a[l] * kNear - b[l] * kNearOdd + c[l] * kLast;
  for (int64_t l = 0; l < kWinogradLanes; ++l)
    out[3][l] = -(a[l] * kFar + b[l] * kFarOdd + c[l] * kLast);
  for (int64_t l = 0; l < kWinogradLanes; ++l)
    out[4][l] = -(a[l] * kFar - b[l] * kFarOdd + c[l] * kLast);
  for (int64_t l = 0; l < kWinogradLanes; ++l) out[5][l] = c[l];
}

int64_t TilesPerBlock(const WinogradGeometry& geometry) {
  // Measured on one AVX2 core: 12 tiles took 5 to 20 % less time than 24 or 48 for 16 to 256
  // channels, where 512 to 512 channels on 14 x 14 took 25 % more.
  constexpr int64_t kCachedBlock = 12;
  constexpr int64_t kStreamedBlock = 24;
  return geometry.WeightBytes() <= kCachedWeightBytes ? kCachedBlock : kStreamedBlock;
}

int64_t WholeVectors(int64_t count) { return (count + kVector - 1) / kVector * kVector; }

// Whether the kernel outruns the library's direct kernels on this processor for the shape, laid
// out by `geometry`: 2-D, 3 x 3, stride 1, no groups, and enough tiles per weight.
bool Repays(const ConvolutionShape& shape, const WinogradGeometry& geometry) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  const DnnlWindow& window = shape.window;
  if (shape.groups != 1 || window.kernel != Dims{kKernel, kKernel} ||
      window.strides != Dims{1, 1}) {
    return false;
  }
  // Padding wider than the window would leave tiles that see nothing but zeros.
  for (size_t axis = 0; axis < 2; ++axis) {
    const int64_t reach = (kKernel - 1) * window.dilations[axis];
    if (window.padsBegin[axis] > reach || window.padsEnd[axis] > reach) return false;
  }
  // Each run streams the transformed weights once per block of tiles, so a map of few tiles
  // pays for them only while they stay in the cache: measured on one AVX2 core, 128 to 128
  // channels on 10 x 10 (9 tiles, 2.4 MB) took half the library's time, 512 to 512 on 7 x 7
  // (4 tiles, 38 MB) nearly as long, and on 3 x 3 (one tile) three times as long. The
  // transformed weights are also four times the size of the given ones, which the step no longer
  // needs: larger ones are taken only on maps of many tiles, whose activations outweigh them, or
  // where the time saved is large: 256 to 256 channels on 14 x 14 (16 tiles, 9.4 MB) took 40 % of
  // the library's time, and ResNet-50 at 224 x 224, which has six of them, 8 to 10 % less in
  // all, for 35 MB more at its peak (170 MB); 512 to 512 on 16 x 16 (16 tiles, 38 MB) took 4.5
  // against 6.0 ms by 2 x 2 tiles, and the same of dilation 2 or 4 4.5 against 6.5, for 21 MB
  // more each. The weights of 2048 to 512 channels would be 151 MB.
  constexpr int64_t kFewestChannels = 16;
  constexpr int64_t kFewestTiles = 4;
  constexpr int64_t kTilesForAnyWeights = 64;
  constexpr int64_t kTilesForStreamedWeights = 16;
  constexpr int64_t kStreamedWeightBytes = int64_t{40} << 20;
  const int64_t tiles = geometry.TilesDown() * geometry.TilesAcross();
  // A dilated window on a small map meets the source at only some of its taps, where every tile
  // still takes all its points: at most half the products of the taps that meet the source, as
  // 256 to 256 channels of dilation 2 and 4 on 16 x 16 have (30 and 36 %), where the segmenters'
  // pyramids of dilation 12 and more on 9 x 16 would take 18 times as many.
  const int64_t live = LiveTaps(geometry, kKernel);
  if (window.Gaps() != Dims{0, 0} && tiles * kWinogradPoints * 2 > live) return false;
  return geometry.channels >= kFewestChannels && geometry.outChannels >= kFewestChannels &&
         tiles >= kFewestTiles &&
         (tiles >= kTilesForAnyWeights || geometry.WeightBytes() <= kCachedWeightBytes ||
          (tiles >= kTilesForStreamedWeights && geometry.WeightBytes() <= kStreamedWeightBytes));
}

}  // namespace

WinogradGeometry GeometryOf(const ConvolutionShape& shape) {
  WinogradGeometry geometry;
  TakeExtent(shape, geometry);
  geometry.dilationY = shape.window.dilations[0];
  geometry.dilationX = shape.window.dilations[1];
  geometry.inPixelStep = geometry.channels;
  geometry.inBlockStep = kVector;
  geometry.outPixelStep = geometry.outChannels;
  geometry.outBlockStep = kVector;
  geometry.blockTiles = TilesPerBlock(geometry);
  return geometry;
}

WinogradGeometry BlockedGeometryOf(const ConvolutionShape& shape) {
  WinogradGeometry geometry = GeometryOf(shape);
  geometry.channels = WholeVectors(geometry.channels);
  geometry.outChannels = WholeVectors(geometry.outChannels);
  geometry.inPixelStep = kVector;
  geometry.inBlockStep = geometry.inHeight * geometry.inWidth * kVector;
  geometry.outPixelStep = kVector;
  geometry.outBlockStep = geometry.outHeight * geometry.outWidth * kVector;
  geometry.blockTiles = TilesPerBlock(geometry);
  return geometry;
}

bool SuitsWinograd(const ConvolutionShape& shape) {
  return shape.in.size() == 4 && shape.in[1] % kVector == 0 && shape.out[1] % kVector == 0 &&
         Repays(shape, GeometryOf(shape));
}

bool SuitsBlockedWinograd(const ConvolutionShape& shape) {
  return shape.in.size() == 4 && shape.window.Gaps() == Dims{0, 0} &&
         Repays(shape, BlockedGeometryOf(shape));
}

std::vector<float> WinogradWeights(const WinogradGeometry& geometry, const float* weights) {
  std::vector<float> transformed(geometry.WeightBytes() / sizeof(float));
  WinogradWeights(geometry, weights, transformed);
  return transformed;
}

void WinogradWeights(const WinogradGeometry& geometry, const float* weights,
                     std::span<float> transformed) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma)) {
    Avx2WinogradWeights(geometry, weights, transformed);
  } else {
    PortableWinogradWeights(geometry, weights, transformed);
  }
}

void PortableWinogradWeights(const WinogradGeometry& geometry, const float* weights,
                             std::span<float> transformed) {
  const int64_t channels = geometry.channels;
  const int64_t packed = geometry.PackedOutChannels();
  const int64_t pointStride = packed * channels;
  constexpr int64_t kTaps = kKernel * kKernel;
  for (int64_t column = 0; column < packed / kWinogradLanes; ++column) {
    const int64_t lanes = std::min(kWinogradLanes, geometry.outChannels - column * kWinogradLanes);
    for (int64_t c = 0; c < channels; ++c) {
      // The lanes past the result channels have no taps, and so zeros.
      alignas(64) double taps[kTaps][kWinogradLanes] = {};
      for (int64_t lane = 0; lane < lanes; ++lane) {
        const float* g = weights + ((column * kWinogradLanes + lane) * channels + c) * kTaps;
        for (int64_t t = 0; t < kTaps; ++t) taps[t][lane] = g[t];
      }
      alignas(64) double columns[kKernel][kWinogradPatch][kWinogradLanes];
      for (int64_t j = 0; j < kKernel; ++j) {
        SpreadEach(taps[j], taps[kKernel + j], taps[2 * kKernel + j], columns[j]);
      }
      // Down the kernel's columns above, then along the rows that this gives. A column's lanes
      // for one source channel fill one cache line of each point, written whole: the points lie
      // a power of two apart, so lane by lane they would evict each other.
      float* out = transformed.data() + (column * channels + c) * kWinogradLanes;
      for (int64_t i = 0; i < kWinogradPatch; ++i) {
        alignas(64) double row[kWinogradPatch][kWinogradLanes];
        SpreadEach(columns[0][i], columns[1][i], columns[2][i], row);
        for (int64_t j = 0; j < kWinogradPatch; ++j) {
          float* line = out + (i * kWinogradPatch + j) * pointStride;
          for (int64_t lane = 0; lane < kWinogradLanes; ++lane) {
            line[lane] = static_cast<float>(row[j][lane]);
          }
          // Zeros, where the sums of no taps would be negative zeros.
          std::fill(line + lanes, line + kWinogradLanes, 0.0f);
        }
      }
    }
  }
}

size_t WinogradScratchBytes(const WinogradGeometry& geometry) {
  const int64_t floats =
      kWinogradPoints * geometry.blockTiles * (geometry.channels + geometry.PackedOutChannels());
  return static_cast<size_t>(floats) * sizeof(float);
}

}  // namespace ns_qim::runtime
