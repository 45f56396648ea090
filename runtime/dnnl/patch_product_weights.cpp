#include <algorithm>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/patch_product.h"

namespace ns_qim::runtime {
namespace {

// Gathered rows up to this size stay in the second- and last-level caches while every column of
// weights passes over them, so that each weight is read once per run.
constexpr int64_t kGatheredBytes = int64_t{4} << 20;
constexpr int64_t kRowBlock = 6;  // Pixels of one register block of the kernel.
// Measured on one AVX2 core, whole networks: with the product up to 64 result pixels, ShuffleNet
// V2 at 224 x 224 took 9 % less time and ResNet-18 at 96 x 96 3 %, and with it up to 200, each
// took more than that; on 14 x 14 and more the library's kernels keep their rate.
constexpr int64_t kMostPixels = 64;

}  // namespace

bool SuitsPatchProduct(const ConvolutionShape& shape) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  if (shape.in.size() != 4 || shape.groups != 1) return false;
  return shape.out[2] * shape.out[3] <= kMostPixels;
}

PatchGeometry PatchGeometryOf(const ConvolutionShape& shape) {
  const DnnlWindow& window = shape.window;
  PatchGeometry geometry{.batch = shape.in[0],
                         .inHeight = shape.in[2],
                         .inWidth = shape.in[3],
                         .channels = shape.in[1],
                         .outHeight = shape.out[2],
                         .outWidth = shape.out[3],
                         .outChannels = shape.out[1],
                         .kernelHeight = window.kernel[0],
                         .kernelWidth = window.kernel[1],
                         .strideY = window.strides[0],
                         .strideX = window.strides[1],
                         .dilationY = window.Gaps()[0] + 1,
                         .dilationX = window.Gaps()[1] + 1,
                         .padTop = window.padsBegin[0],
                         .padLeft = window.padsBegin[1]};
  const int64_t rowBytes = geometry.Depth() * static_cast<int64_t>(sizeof(float));
  const int64_t fitting = std::max<int64_t>(kGatheredBytes / rowBytes / kRowBlock, 1) * kRowBlock;
  geometry.blockPixels = std::min(geometry.Pixels(), fitting);
  return geometry;
}

void PackPatchWeights(const PatchGeometry& geometry, const float* weights, float* packed) {
  const int64_t depth = geometry.Depth();
  const int64_t packedOut = geometry.PackedOutChannels();
  const int64_t taps = geometry.kernelHeight * geometry.kernelWidth;
  for (int64_t start = 0; start < depth; start += kPatchPassDepth) {
    const int64_t passDepth = std::min(kPatchPassDepth, depth - start);
    float* pass = packed + start * packedOut;
    for (int64_t k = 0; k < geometry.outChannels; ++k) {
      float* column = pass + k / kPatchLanes * passDepth * kPatchLanes + k % kPatchLanes;
      for (int64_t i = 0; i < passDepth; ++i) {
        // Row float `start + i` is channel c of tap `tap`.
        const int64_t tap = (start + i) / geometry.channels;
        const int64_t c = (start + i) % geometry.channels;
        column[i * kPatchLanes] = weights[(k * geometry.channels + c) * taps + tap];
      }
    }
  }
}

size_t PatchScratchBytes(const PatchGeometry& geometry) {
  if (geometry.ReadsSourceRows()) return 0;
  return static_cast<size_t>(geometry.blockPixels * geometry.Depth()) * sizeof(float);
}

}  // namespace ns_qim::runtime
