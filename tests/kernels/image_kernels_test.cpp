/*
 * Checks that the kernel table is put together slot by slot, not taken whole from one instruction
 * set. ChooseImageKernels is given feature masks directly, so the choice for lesser processors can
 * be checked on any machine of the architecture; the kernels themselves are not run.
 */
#include "kernels/image_kernels.h"

#include <gtest/gtest.h>

#include "cpu/cpu_features.h"

namespace ns_qim::test {
namespace {

// Four slots that between them have forms in every combination of instruction sets.
struct Expected {
  uint32_t features;
  StretchKernel* stretch;
  SumKernel* sum;
  CompositeKernel* composite;
  BoxFilterInPlaceKernel* boxInPlace;
};

TEST(ImageKernels, EachSlotComesFromTheBestInstructionSetWithAForm) {
  // A slot stays null when no usable instruction set has a form for it. In the 0x17F row SumPlane
  // still comes from SSE2 while its neighbours come from AVX2.
  const Expected rows[] = {
    {0, nullptr, nullptr, nullptr, nullptr},
#if defined(__x86_64__)
    {0x7, kImageKernelsSse2.StretchContrast, kImageKernelsSse2.SumPlane, nullptr, nullptr},
    {0x7F, kImageKernelsSse2.StretchContrast, kImageKernelsSse2.SumPlane,
     kImageKernelsSse41.CompositeOverI420, nullptr},
    {0x17F, kImageKernelsAvx2.StretchContrast, kImageKernelsSse2.SumPlane,
     kImageKernelsAvx2.CompositeOverI420, kImageKernelsAvx2.BoxFilter3x3InPlace},
#else
    {0x20000, kImageKernelsNeon.StretchContrast, kImageKernelsNeon.SumPlane,
     kImageKernelsNeon.CompositeOverI420, kImageKernelsNeon.BoxFilter3x3InPlace},
#endif
  };
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.features);
    const ImageKernels table = ChooseImageKernels(row.features);
    EXPECT_EQ(table.StretchContrast, row.stretch);
    EXPECT_EQ(table.SumPlane, row.sum);
    EXPECT_EQ(table.CompositeOverI420, row.composite);
    EXPECT_EQ(table.BoxFilter3x3InPlace, row.boxInPlace);
  }
  // The shared table must agree with a fresh choice for the processor running the test.
  EXPECT_EQ(GetImageKernels()->StretchContrast, ChooseImageKernels(CpuFeatures).StretchContrast);
}

}  // namespace
}  // namespace ns_qim::test
