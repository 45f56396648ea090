#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/mask_kernels.h"

namespace ns_qim {

// The filters of the SUPREME tier, on planes of width x height bytes without gaps.
class MaskRefiner {
 public:
  MaskRefiner() = default;
  // The width is a multiple of 32 and the height at least 2.
  MaskRefiner(int32_t width, int32_t height);

  // Thresholds the hair plane and grows it by one pixel.
  void ExtractHairMask(std::span<uint8_t> hair);
  // Steadies the temporal mask against the previous call's. When too much of the matte lies away
  // from that mask, fades the matte out there.
  void RefineMask(std::span<uint8_t> matte, std::span<uint8_t> temporal);

 private:
  using Plane = std::vector<uint8_t>;
  using Filter = decltype(MaskKernelTable::BoxFilter3x3);

  ptrdiff_t PaddedStride() const { return width + 2; }
  uint8_t* Row(Plane& padded, ptrdiff_t y) const { return &padded[(y + 1) * PaddedStride() + 1]; }

  void Threshold(const uint8_t* plane, uint8_t level, Plane& padded) const;
  void Apply(Filter filter, Plane& paddedSource, uint8_t* dst, ptrdiff_t dstStride) const;
  int32_t SumOutside(const uint8_t* matte, Plane& paddedRegion) const;
  void Attenuate(uint8_t* matte, Plane& paddedWeights) const;

  int32_t width = 0;
  int32_t height = 0;
  MaskKernelTable kernels{};
  // Scratch with a border of one pixel, which the 3 x 3 filters read.
  Plane paddedA;
  Plane paddedB;
  Plane prevTemporalPlane;
  bool hasPrevTemporal = false;
};

}  // namespace ns_qim
