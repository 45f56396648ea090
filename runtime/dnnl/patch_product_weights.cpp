#include <algorithm>

#include "cpu/cpu_features.h"
#include "dnnl/live_taps.h"
#include "runtime/dnnl/patch_product.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kGatheredBytes = int64_t{4} << 20;
constexpr int64_t kRowBlock = 6;  // Pixels of one register block of the kernel.
// Fewer source channels than this make the gathered runs too short to copy at speed: a 3-channel
// 3 x 3 convolution of 112 x 112 results took four times the library's time.
constexpr int64_t kFewestChannels = 16;
// Source channels from which a convolution of stride 2 runs tap by tap.
constexpr int64_t kFewestChannelsByTap = 128;

}  // namespace

// Measured on one AVX2 core, each convolution with a ReLU alone, both forms loaded in one process
// and run in turn, medians of 300 runs: 3 x 3 of 512 to 512 channels on 7 x 7 took 4 % less time
// than the library's direct kernel, from 14 x 14 at stride 2 11 % less, 256 to 256 from 28 x 28
// and 128 to 128 from 56 x 56 at stride 2 5 % less, 256 to 256 on 6 x 6 9 % less, strided ones
// onto 12 x 12 5 % less and onto 6 x 6 and 3 x 3 17 to 21 % less, and 512 to 512 on 3 x 3, where
// both wait on the weights, as long. The library's kernel for 1 x 1 convolutions was 5 to 30 %
// faster than the product on every shape of the networks measured, and the 3 x 3 convolutions of
// stride 1 that the tile kernel takes need fewer multiplications.
bool SuitsPatchProduct(const ConvolutionShape& shape) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  if (shape.in.size() != 4 || shape.groups != 1 || shape.in[1] < kFewestChannels) return false;
  // A dilated window whose live taps come down to one is left to the library's 1 x 1 kernel.
  Dims firstTaps;
  return WithLiveTaps(shape, firstTaps).window.kernel != Dims{1, 1};
}

PatchGeometry PatchGeometryOf(const ConvolutionShape& shape) {
  const DnnlWindow& window = shape.window;
  PatchGeometry geometry;
  geometry.kernelHeight = window.kernel[0];
  geometry.kernelWidth = window.kernel[1];
  geometry.strideY = window.strides[0];
  geometry.strideX = window.strides[1];
  geometry.dilationY = window.dilations[0];
  geometry.dilationX = window.dilations[1];
  TakeExtent(shape, geometry);
  std::vector<PatchTap> live = LiveTapsOf(geometry);
  int64_t liveWork = 0;
  for (const PatchTap& tap : live) liveWork += tap.Pixels();
  const int64_t fullWork = geometry.kernelHeight * geometry.kernelWidth * geometry.Pixels();
  // Tap by tap costs a load and a store of the results per tap and pass, which a tenth less work
  // repays: measured on one AVX2 core, ResNet-18 at 96 x 96, whose 3 x 3 convolutions of 256 and
  // 512 channels on 6 x 6 and 3 x 3 maps leave 21 and 40 % of their taps in padding, took 12 %
  // less time in all, and the dilated ones of 960 channels on 9 x 16 of a segmenter's pyramid
  // 6 % less than gathered by regions of the same taps.
  // At stride 2 on both axes a gathered row copies each source pixel about twice and a quarter
  // over, and the results that each tap adds to are a quarter of the source: from 128 source
  // channels on, a tap's pass is deep enough to repay its load and store of them. ResNet-50's
  // three such convolutions at 224 x 224 took 2.62, 2.65 and 2.87 ms gathered, 2.56, 2.44 and
  // 2.71 tap by tap; ResNet-34's of 64 channels at 56 x 56 took 2 % longer tap by tap.
  const bool halving =
      geometry.strideY == 2 && geometry.strideX == 2 && geometry.channels >= kFewestChannelsByTap;
  geometry.byTap = window.Gaps() != Dims{0, 0} || liveWork * 10 <= fullWork * 9 || halving;
  if (geometry.byTap) {
    // Tap by tap the rows are read where they lie, and no window is gathered.
    geometry.taps = std::move(live);
    geometry.blockPixels = std::min(geometry.Pixels(), kPatchBlockPixels);
    return geometry;
  }
  const int64_t rowBytes = geometry.Depth() * static_cast<int64_t>(sizeof(float));
  const int64_t fitting = std::max<int64_t>(kGatheredBytes / rowBytes / kRowBlock, 1) * kRowBlock;
  geometry.blockPixels = std::min({geometry.Pixels(), kPatchBlockPixels, fitting});
  return geometry;
}

void PackPatchWeights(const PatchGeometry& geometry, const float* weights, float* packed) {
  const int64_t channels = geometry.channels;
  const int64_t packedOut = geometry.PackedOutChannels();
  const int64_t taps = geometry.kernelHeight * geometry.kernelWidth;
  if (geometry.byTap) {
    for (size_t slot = 0; slot < geometry.taps.size(); ++slot) {
      const int64_t tap = geometry.taps[slot].tap;
      float* block = packed + static_cast<int64_t>(slot) * channels * packedOut;
      for (int64_t k = 0; k < geometry.outChannels; ++k) {
        float* column = block + k / kPatchLanes * channels * kPatchLanes + k % kPatchLanes;
        for (int64_t c = 0; c < channels; ++c) {
          column[c * kPatchLanes] = weights[(k * channels + c) * taps + tap];
        }
      }
    }
    return;
  }
  const int64_t depth = geometry.Depth();
  for (int64_t start = 0; start < depth; start += kPatchPassDepth) {
    const int64_t passDepth = std::min(kPatchPassDepth, depth - start);
    float* pass = packed + start * packedOut;
    for (int64_t k = 0; k < geometry.outChannels; ++k) {
      float* column = pass + k / kPatchLanes * passDepth * kPatchLanes + k % kPatchLanes;
      for (int64_t i = 0; i < passDepth; ++i) {
        // Row float `start + i` is channel c of tap `tap`.
        const int64_t tap = (start + i) / channels;
        const int64_t c = (start + i) % channels;
        column[i * kPatchLanes] = weights[(k * channels + c) * taps + tap];
      }
    }
  }
}

size_t PatchScratchBytes(const PatchGeometry& geometry) {
  if (geometry.byTap) return 0;
  return static_cast<size_t>(geometry.blockPixels * geometry.Depth()) * sizeof(float);
}

}  // namespace ns_qim::runtime
