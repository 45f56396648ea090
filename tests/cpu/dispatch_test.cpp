// The tables that depend on the processor. The converters' results are compared in tests/kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cpu/block_copy.h"
#include "cpu/cpu_features.h"
#include "cpu/pixel_conversion.h"
#include "tests/support/guarded_planes.h"

namespace ns_qim::test {
namespace {

TEST(Dispatch, LoadingSetsEverythingUpForThisProcessor) {
  EXPECT_EQ(CpuFeatures, DetectCpuFeatures());
  EXPECT_GE(LogicalCpuCount, std::thread::hardware_concurrency());
  EXPECT_GE(PhysicalCpuCount, 1u);

  BlockCopyKernels table;
  EXPECT_EQ(BlockCopyLevel, SetUpBlockCopies(table, CpuFeatures));
  EXPECT_EQ(BlockCopyTable, table);
  EXPECT_EQ(GetPixelConverters()->ConvertF32ToU8,
            ChoosePixelConverters(CpuFeatures).ConvertF32ToU8);
}

TEST(Dispatch, TheBestInstructionSetWins) {
  BlockCopyKernels table;
  EXPECT_EQ(SetUpBlockCopies(table, 0), 0u);
  EXPECT_EQ(ChoosePixelConverters(0).ConvertF32ToU8, &ConvertF32ToU8);
  EXPECT_EQ(ChoosePixelConverters(0).RoundF32ToU8, &RoundF32ToU8);
#if defined(__x86_64__)
  EXPECT_EQ(SetUpBlockCopies(table, 0x73), 1u);
  EXPECT_EQ(table, kBlockCopiesSse2);
  EXPECT_EQ(ChoosePixelConverters(0x73).ConvertF32ToU8, &ConvertF32ToU8Sse2);
  EXPECT_EQ(ChoosePixelConverters(0x73).MergePlanes, &MergePlanesSse2);

  EXPECT_EQ(SetUpBlockCopies(table, 0x17F), 4u);
  for (size_t slot = 0; slot < table.size(); ++slot) {
    EXPECT_EQ(table[slot], (slot < 8 ? kBlockCopiesSse2 : kBlockCopiesAvx2)[slot]) << slot;
  }
  EXPECT_EQ(ChoosePixelConverters(0x17F).ConvertU8ToF32, &ConvertU8ToF32Avx2);
  EXPECT_EQ(ChoosePixelConverters(0x17F).SplitPixels, &SplitPixelsAvx2);
#else
  EXPECT_EQ(SetUpBlockCopies(table, 0x20000), 1u);
  EXPECT_EQ(table, kBlockCopiesNeon);
  EXPECT_EQ(ChoosePixelConverters(0x20000).InterleavePixels, &InterleavePixelsNeon);
#endif
}

TEST(Dispatch, EveryBlockCopyMovesExactlyItsRectangle) {
  constexpr int kWidths[] = {4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64};
  constexpr int kHeights[] = {4, 8, 4, 8, 16, 8, 16, 32, 16, 32, 64, 32, 64};
  const Layout layout = {.padding = 3, .flushWithEnd = true};
  for (uint32_t features : {0u, CpuFeatures & ~kCpuAvx2, CpuFeatures}) {
    BlockCopyKernels table;
    SetUpBlockCopies(table, features);
    for (size_t slot = 0; slot < table.size(); ++slot) {
      const int w = kWidths[slot], h = kHeights[slot];
      GuardedPlanes actual(layout, 1), expected(layout, 1);
      const auto dst = actual.Add(w, h), src = actual.Add(w, h);
      table[slot](dst.data, dst.stride, src.data, src.stride);

      const auto to = expected.Add(w, h), from = expected.Add(w, h);
      for (int y = 0; y < h; ++y)
        std::copy_n(from.data + y * from.stride, w, to.data + y * to.stride);
      EXPECT_EQ(actual.DifferenceFrom(expected), "")
          << "slot " << slot << ", features " << features;
    }
  }
}

}  // namespace
}  // namespace ns_qim::test
