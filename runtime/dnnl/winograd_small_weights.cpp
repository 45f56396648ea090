#include <algorithm>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/winograd_convolution.h"
#include "runtime/dnnl/winograd_small.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kKernel = 3;
constexpr int64_t kVector = 8;
// The kernel keeps every tile of an image in its scratch at once.
constexpr int64_t kMostTiles = 64;
// The fewest of the shapes measured below; fewer are left to the other kernels.
constexpr int64_t kFewestChannels = 64;

// Along one axis, from the taps (a, b, c) to the points 0, 1, -1 and infinity.
void SpreadTaps(double a, double b, double c, double* out) {
  out[0] = a;
  out[1] = (a + b + c) * 0.5;
  out[2] = (a - b + c) * 0.5;
  out[3] = c;
}

}  // namespace

SmallTileGeometry SmallTileGeometryOf(const ConvolutionShape& shape) {
  SmallTileGeometry geometry;
  TakeExtent(shape, geometry);
  geometry.dilationY = shape.window.dilations[0];
  geometry.dilationX = shape.window.dilations[1];
  return geometry;
}

// Measured on one AVX2 core, each convolution with a ReLU alone, quietest of three rounds: 3 x 3
// of 512 to 512 channels on 7 x 7 (16 tiles, 256 products of the channels where 361 taps meet the
// source) took 1.58 ms against 2.31 tap by tap, 256 to 256 on 6 x 6 0.21 against 0.37; on 3 x 3
// (4 tiles, 64 products for 49 taps) the taps need fewer. 512 to 512 of dilation 4 on 16 x 16 (64
// tiles, 1024 products for 1600 taps) took 6.5 against 9.4 ms tap by tap.
bool SuitsSmallTiles(const ConvolutionShape& shape) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  if (shape.in.size() != 4 || shape.groups != 1 || SuitsWinograd(shape)) return false;
  const DnnlWindow& window = shape.window;
  if (window.kernel != Dims{kKernel, kKernel} || window.strides != Dims{1, 1}) return false;
  // Pads past the window's reach would leave tiles that meet only padding.
  for (size_t axis = 0; axis < 2; ++axis) {
    const int64_t reach = (kKernel - 1) * window.dilations[axis];
    if (window.padsBegin[axis] > reach || window.padsEnd[axis] > reach) return false;
  }
  const SmallTileGeometry g = SmallTileGeometryOf(shape);
  if (g.channels % kVector != 0 || g.outChannels % kVector != 0 || g.channels < kFewestChannels ||
      g.outChannels < kFewestChannels || g.Tiles() > kMostTiles) {
    return false;
  }
  // At least a quarter fewer products than the taps that meet the source: the shapes measured
  // above have 29 and 44 % fewer.
  return g.Tiles() * kSmallPoints * 4 <= LiveTaps(g, kKernel) * 3;
}

void PackSmallTileWeights(const SmallTileGeometry& geometry, const float* weights, float* packed) {
  const int64_t channels = geometry.channels;
  const int64_t packedOut = geometry.PackedOutChannels();
  const int64_t pointStride = packedOut * channels;
  std::fill(packed, packed + geometry.WeightFloats(), 0.0f);
  for (int64_t k = 0; k < geometry.outChannels; ++k) {
    const int64_t column = k / kSmallLanes;
    const int64_t lane = k % kSmallLanes;
    for (int64_t c = 0; c < channels; ++c) {
      const float* g = weights + (k * channels + c) * kKernel * kKernel;
      // Down the kernel's columns, then along the rows that this gives.
      double columns[kKernel][kSmallPatch];
      for (int64_t j = 0; j < kKernel; ++j) {
        SpreadTaps(g[j], g[kKernel + j], g[2 * kKernel + j], columns[j]);
      }
      float* out = packed + (column * channels + c) * kSmallLanes + lane;
      for (int64_t i = 0; i < kSmallPatch; ++i) {
        double row[kSmallPatch];
        SpreadTaps(columns[0][i], columns[1][i], columns[2][i], row);
        for (int64_t j = 0; j < kSmallPatch; ++j) {
          out[(i * kSmallPatch + j) * pointStride] = static_cast<float>(row[j]);
        }
      }
    }
  }
}

size_t SmallTileScratchBytes(const SmallTileGeometry& geometry) {
  const int64_t floats =
      kSmallPoints * geometry.Tiles() * (geometry.channels + geometry.PackedOutChannels());
  return static_cast<size_t>(floats) * sizeof(float);
}

}  // namespace ns_qim::runtime
