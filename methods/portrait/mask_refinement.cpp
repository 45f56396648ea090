#include "methods/portrait/mask_refinement.h"

#include <algorithm>
#include <numeric>

#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

constexpr uint8_t kHairLevel = 205;
constexpr uint8_t kPersonLevel = 128;
constexpr int32_t outsideSumLimit = 300 * 255;

}  // namespace

MaskRefiner::MaskRefiner(int32_t width, int32_t height)
    : width(width),
      height(height),
      paddedA(PaddedStride() * (height + 2)),
      paddedB(paddedA.size()),
      prevTemporalPlane(static_cast<size_t>(width) * height) {
  InitMaskKernels(&kernels, CpuFeatures);
}

void MaskRefiner::ExtractHairMask(std::span<uint8_t> hair) {
  Threshold(hair.data(), kHairLevel, paddedA);
  Apply(kernels.MaxFilter3x3, paddedA, hair.data(), width);
}

void MaskRefiner::RefineMask(std::span<uint8_t> matte, std::span<uint8_t> temporal) {
  if (hasPrevTemporal) {
    kernels.TemporalBlend(prevTemporalPlane.data(), temporal.data(), width, height);
  }
  std::ranges::copy(temporal, prevTemporalPlane.begin());
  hasPrevTemporal = true;

  // The person's region reaches two pixels beyond the temporal mask.
  Threshold(temporal.data(), kPersonLevel, paddedA);
  Apply(kernels.MaxFilter3x3, paddedA, Row(paddedB, 0), PaddedStride());
  Apply(kernels.MaxFilter3x3, paddedB, Row(paddedA, 0), PaddedStride());
  if (SumOutside(matte.data(), paddedA) <= outsideSumLimit) return;

  Apply(kernels.BoxFilter3x3, paddedA, Row(paddedB, 0), PaddedStride());
  Attenuate(matte.data(), paddedB);
}

void MaskRefiner::Threshold(const uint8_t* plane, uint8_t level, Plane& padded) const {
  for (int32_t y = 0; y < height; ++y, plane += width) {
    std::transform(plane, plane + width, Row(padded, y),
                   [level](uint8_t value) { return value >= level ? 255 : 0; });
  }
}

void MaskRefiner::Apply(Filter filter, Plane& paddedSource, uint8_t* dst,
                        ptrdiff_t dstStride) const {
  uint8_t* origin = Row(paddedSource, 0);
  ReplicateBorder(&kernels, origin, width, height, PaddedStride(), 1);
  filter(dst, dstStride, origin, PaddedStride(), width, height);
}

int32_t MaskRefiner::SumOutside(const uint8_t* matte, Plane& paddedRegion) const {
  int32_t sum = 0;
  for (int32_t y = 0; y < height; ++y, matte += width) {
    sum = std::inner_product(
        matte, matte + width, Row(paddedRegion, y), sum, std::plus(),
        [](uint8_t value, uint8_t region) -> uint8_t { return value & ~region; });
  }
  return sum;
}

void MaskRefiner::Attenuate(uint8_t* matte, Plane& paddedWeights) const {
  for (int32_t y = 0; y < height; ++y, matte += width) {
    std::transform(
        matte, matte + width, Row(paddedWeights, y), matte,
        [](float value, float weight) { return static_cast<uint8_t>(value * (weight / 255.0f)); });
  }
}

}  // namespace ns_qim
