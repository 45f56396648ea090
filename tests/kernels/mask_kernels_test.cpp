/*
 * Checks which mask kernels InitMaskKernels picks for given feature masks, and how ReplicateBorder
 * extends a small image into the space around it. Neither test needs the vector kernels to run,
 * only their addresses.
 */
#include "kernels/mask_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_qim::test {
namespace {

TEST(MaskKernels, TheBestInstructionSetFillsEverySlot) {
  const std::pair<uint32_t, MaskKernelTable> rows[] = {
    {0, {BoxFilter3x3C, MaxFilter3x3C, TemporalBlendC}},
#if defined(__x86_64__)
    {0x7F, kMaskKernelsSse2},
    {0x101, kMaskKernelsAvx2},
#else
    {0x20000, kMaskKernelsNeon},
#endif
  };
  for (const auto& [features, expected] : rows) {
    SCOPED_TRACE(features);
    // The table starts out null, so a slot that is not filled cannot pass for one of the portable
    // functions.
    MaskKernelTable table = {};
    InitMaskKernels(&table, features);
    EXPECT_EQ(table.BoxFilter3x3, expected.BoxFilter3x3);
    EXPECT_EQ(table.MaxFilter3x3, expected.MaxFilter3x3);
    EXPECT_EQ(table.TemporalBlend, expected.TemporalBlend);
  }
}

TEST(MaskKernels, TheBorderRepeatsTheNearestPixelAndGoesNoFurther) {
  // Two rows and two columns are left before the 2 x 2 image, so its first pixel is at 2 * 7 + 2 =
  // 16. A border of 2 fills 6 x 6 bytes, and the seventh column must stay 0.
  constexpr int kStride = 7, kOrigin = 2 * kStride + 2;
  std::vector<uint8_t> plane(6 * kStride);
  plane[kOrigin] = 1;
  plane[kOrigin + 1] = 2;
  plane[kOrigin + kStride] = 3;
  plane[kOrigin + kStride + 1] = 4;

  // A border of zero or less must leave the plane as it was.
  const std::vector<uint8_t> before = plane;
  ReplicateBorder(nullptr, &plane[kOrigin], 2, 2, kStride, 0);
  ReplicateBorder(nullptr, &plane[kOrigin], 2, 2, kStride, -1);
  EXPECT_EQ(plane, before);

  ReplicateBorder(nullptr, &plane[kOrigin], 2, 2, kStride, 2);
  EXPECT_EQ(plane, (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 0,  //
                                         1, 1, 1, 2, 2, 2, 0,  //
                                         1, 1, 1, 2, 2, 2, 0,  //
                                         3, 3, 3, 4, 4, 4, 0,  //
                                         3, 3, 3, 4, 4, 4, 0,  //
                                         3, 3, 3, 4, 4, 4, 0}));
}

}  // namespace
}  // namespace ns_qim::test
