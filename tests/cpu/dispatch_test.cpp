// The tables that depend on the processor. What each converter slot computes is compared with its
// reference in tests/kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "cpu/block_copy.h"
#include "cpu/cpu_features.h"
#include "cpu/pixel_conversion.h"
#include "tests/support/guarded_planes.h"

namespace ns_qim::test {
namespace {

// A slot added to the table stops the build here until it is also listed in SlotsThatDiffer.
static_assert(sizeof(PixelConverters) == 8 * sizeof(void*), "every slot is compared below");

// The slots in which two converter tables differ, by name.
std::string SlotsThatDiffer(const PixelConverters& actual, const PixelConverters& expected) {
  std::string differ;
  const auto compare = [&](const char* name, auto slot) {
    // Each name gets a leading space, so a result lists names in the order of the calls below, and
    // equal tables give an empty string.
    if (actual.*slot != expected.*slot) differ += std::string(" ") + name;
  };
  compare("ConvertF32ToU8", &PixelConverters::ConvertF32ToU8);
  compare("ConvertU8ToF32", &PixelConverters::ConvertU8ToF32);
  compare("RoundF32ToU8", &PixelConverters::RoundF32ToU8);
  compare("NormaliseU8ToF32", &PixelConverters::NormaliseU8ToF32);
  compare("SplitPixels", &PixelConverters::SplitPixels);
  compare("InterleavePixels", &PixelConverters::InterleavePixels);
  compare("MergePlanes", &PixelConverters::MergePlanes);
  compare("PixelLuma", &PixelConverters::PixelLuma);
  return differ;
}

TEST(Dispatch, LoadingSetsEverythingUpForThisProcessor) {
  // No setup call comes before this: the globals must already be filled when the test starts.
  EXPECT_EQ(CpuFeatures, DetectCpuFeatures());
  // Not an equality: hardware_concurrency may return 0 where it cannot tell.
  EXPECT_GE(LogicalCpuCount, std::thread::hardware_concurrency());
  EXPECT_GE(PhysicalCpuCount, 1u);

  BlockCopyKernels table;
  // Built a second time from the same features, to compare with the global table.
  EXPECT_EQ(BlockCopyLevel, SetUpBlockCopies(table, CpuFeatures));
  EXPECT_EQ(BlockCopyTable, table);
  EXPECT_EQ(SlotsThatDiffer(*GetPixelConverters(), ChoosePixelConverters(CpuFeatures)), "");
}

TEST(Dispatch, TheBestInstructionSetWins) {
  BlockCopyKernels table;
  EXPECT_EQ(SetUpBlockCopies(table, 0), 0u);
#if defined(__x86_64__)
  EXPECT_EQ(SetUpBlockCopies(table, 0x73), 1u);
  EXPECT_EQ(table, kBlockCopiesSse2);

  EXPECT_EQ(SetUpBlockCopies(table, 0x17F), 4u);
  // The 8 slots for widths up to 16 stay with SSE2 at the top level; only widths of 32 and 64
  // change to AVX2.
  for (size_t slot = 0; slot < table.size(); ++slot) {
    EXPECT_EQ(table[slot], (slot < 8 ? kBlockCopiesSse2 : kBlockCopiesAvx2)[slot]) << slot;
  }
#else
  EXPECT_EQ(SetUpBlockCopies(table, 0x20000), 1u);
  EXPECT_EQ(table, kBlockCopiesNeon);
#endif

  // The row for 0x100 alone shows that AVX2 is chosen on its own bit, without those of the older
  // sets.
  const std::pair<uint32_t, const PixelConverters&> rows[] = {
    {0, kPixelConvertersPortable},
#if defined(__x86_64__)
    {0x73, kPixelConvertersSse2},
    {0x100, kPixelConvertersAvx2},
    {0x17F, kPixelConvertersAvx2},
#else
    {0x20000, kPixelConvertersNeon},
#endif
  };
  for (const auto& [features, expected] : rows) {
    EXPECT_EQ(SlotsThatDiffer(ChoosePixelConverters(features), expected), "")
        << "features 0x" << std::hex << features;
  }
}

// A slot that borrows another set's form computes the same and passes every other test, only
// slower.
TEST(Dispatch, EachVectorTableHoldsItsOwnForms) {
  const std::string all =
      " ConvertF32ToU8 ConvertU8ToF32 RoundF32ToU8 NormaliseU8ToF32 SplitPixels InterleavePixels"
      " MergePlanes PixelLuma";
#if defined(__x86_64__)
  EXPECT_EQ(SlotsThatDiffer(kPixelConvertersSse2, kPixelConvertersPortable), all);
  EXPECT_EQ(SlotsThatDiffer(kPixelConvertersAvx2, kPixelConvertersPortable), all);
  EXPECT_EQ(SlotsThatDiffer(kPixelConvertersAvx2, kPixelConvertersSse2), all);
#else
  // NEON has no forms of its own for the first two and the luma.
  EXPECT_EQ(SlotsThatDiffer(kPixelConvertersNeon, kPixelConvertersPortable),
            " RoundF32ToU8 NormaliseU8ToF32 SplitPixels InterleavePixels MergePlanes");
#endif
}

TEST(Dispatch, EveryBlockCopyMovesExactlyItsRectangle) {
  // Width and height of each slot, by index: slot 4 copies 8 x 16.
  constexpr int kWidths[] = {4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64};
  constexpr int kHeights[] = {4, 8, 4, 8, 16, 8, 16, 32, 16, 32, 64, 32, 64};
  const Layout layout = {.padding = 3, .flushWithEnd = true};
  // The portable set, then this processor's without AVX2, then its best. On a processor that has
  // no AVX2 the last two are the same.
  for (uint32_t features : {0u, CpuFeatures & ~kCpuAvx2, CpuFeatures}) {
    BlockCopyKernels table;
    SetUpBlockCopies(table, features);
    for (size_t slot = 0; slot < table.size(); ++slot) {
      const int w = kWidths[slot], h = kHeights[slot];
      // Both are built alike and get their planes in the same order, so only what the two copies
      // write can make them differ.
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
