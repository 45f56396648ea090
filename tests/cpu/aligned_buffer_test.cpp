/*
 * Writes over every usable byte of tagged buffers of several sizes, then reads the tag back, and
 * checks that a size too large to pad is refused.
 */
#include "cpu/aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ns_qim::test {
namespace {

TEST(AlignedBuffer, IsAlignedAndKeepsItsTagOutsideTheUsableBytes) {
  constexpr uint64_t kTag = 0x4800000000;
  for (size_t size : {0, 1, 17, 32, 100, 5000}) {
    SCOPED_TRACE(size);
    const AlignedBuffer buffer = MakeAlignedBuffer(size, kTag);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % 32, 0u);
    std::memset(buffer.get(), 0xFF, size);

    const uint64_t* block = nullptr;
    // The word just below the buffer holds the address of the block, whose first word is the tag.
    std::memcpy(&block, buffer.get() - sizeof block, sizeof block);
    EXPECT_EQ(*block, kTag);
  }
}

TEST(AlignedBuffer, ASizeThatWouldWrapGivesNullWhichMayBeFreed) {
  // Adding 47 or more bytes of overhead wraps: UINT64_MAX - 46 + 47 is 0.
  void* address = AlignedAlloc(UINT64_MAX - 46, 0);
  EXPECT_EQ(address, nullptr);
  AlignedFree(address);
}

}  // namespace
}  // namespace ns_qim::test
