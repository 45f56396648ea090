// The blocks that a load's steps keep, placed together in one mapping once all have asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/large_pages.h"

namespace ns_qim::runtime {
namespace {

// Sizes that are no multiple of the alignment, and blocks that span large pages.
const std::vector<std::vector<size_t>> kAsked = {
    {4, 100}, {}, {size_t{3} << 20}, {70000, 1, 64}, {(size_t{2} << 20) - 4, 4096}};

TEST(BlockPool, HandsEachWriterZeroedAlignedBlocksOfItsOwnThatOutliveThePool) {
  // What one writer was given, kept past the pool's scope: the block addresses, and the shared
  // owner that keeps the memory behind them mapped.
  struct Handed {
    std::vector<std::byte*> blocks;
    std::shared_ptr<const void> keep;
  };
  std::vector<Handed> handed;
  {
    BlockPool pool;
    for (size_t asker = 0; asker < kAsked.size(); ++asker) {
      // The callback runs only in Place, after this loop has ended, so asker is captured by value;
      // by reference it would refer to a variable that no longer exists.
      pool.Ask(kAsked[asker], [&, asker](std::span<std::byte* const> blocks,
                                         const std::shared_ptr<const void>& keep) {
        ASSERT_EQ(handed.size(), asker) << "writers are called in the order they asked";
        ASSERT_EQ(blocks.size(), kAsked[asker].size()) << "asker " << asker;
        for (size_t i = 0; i < blocks.size(); ++i) {
          const size_t bytes = kAsked[asker][i];
          EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 64, 0u) << asker << ", block " << i;
          // Checked before this writer fills its block. Earlier writers have already filled theirs
          // with nonzero bytes, so an overlap with one of those would show here too.
          EXPECT_TRUE(std::all_of(blocks[i], blocks[i] + bytes,
                                  [](std::byte b) { return b == std::byte{0}; }))
              << asker << ", block " << i;
          // The fill differs for each block and is never zero: asker 3, block 1 gets 3 * 16 + 1 +
          // 1 = 50. The largest here is 66, which fits a byte.
          std::memset(blocks[i], static_cast<int>(asker * 16 + i + 1), bytes);
        }
        // The span only refers to the pointers, so they are copied into a vector.
        handed.push_back({{blocks.begin(), blocks.end()}, keep});
      });
    }
    pool.Place();
  }
  ASSERT_EQ(handed.size(), kAsked.size());
  // Each block still holds what its own writer wrote: none overlaps another, and the mapping
  // lasts while the writers keep it.
  for (size_t asker = 0; asker < kAsked.size(); ++asker) {
    for (size_t i = 0; i < kAsked[asker].size(); ++i) {
      const auto expected = static_cast<std::byte>(asker * 16 + i + 1);
      const std::byte* block = handed[asker].blocks[i];
      EXPECT_TRUE(
          std::all_of(block, block + kAsked[asker][i], [&](std::byte b) { return b == expected; }))
          << asker << ", block " << i;
    }
  }
}

TEST(BlockPool, PlacesOnlyWhatWasAskedSinceItWasLastPlaced) {
  BlockPool pool;
  int writes = 0;
  const auto count = [&](std::span<std::byte* const>, const std::shared_ptr<const void>&) {
    ++writes;
  };
  pool.Ask({100, 4096}, count);
  // 100 bytes take two units of 64, while 4096 is already 64 whole units and grows by nothing.
  EXPECT_EQ(pool.AskedBytes(), 128u + 4096u) << "each block is rounded up to 64 bytes";
  pool.Place();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(pool.AskedBytes(), 0u);
  pool.Ask({1}, count);
  // An asker of no blocks still counts as a writer and is called.
  pool.Ask({}, count);
  std::vector<int> writesSeen;
  pool.Place([&](size_t writers) {
    // One write came from the first Place, so after this round's first writer writes is 2 and
    // writers is 1, then 3 and 2.
    EXPECT_EQ(static_cast<int>(writers), writes - 1) << "told after each writer, counting it";
    writesSeen.push_back(writes);
  });
  EXPECT_EQ(writesSeen, (std::vector<int>{2, 3})) << "the first writer is not called again";
}

TEST(BlockPool, StepsAskTheInnermostPoolOfTheirThread) {
  EXPECT_EQ(CurrentBlockPool(), nullptr);
  BlockPool outer;
  BlockPool inner;
  {
    const PooledBlocks outerScope(outer);
    EXPECT_EQ(CurrentBlockPool(), &outer);
    {
      const PooledBlocks innerScope(inner);
      EXPECT_EQ(CurrentBlockPool(), &inner);
    }
    // The end of the inner scope brings back the outer pool rather than leaving none.
    EXPECT_EQ(CurrentBlockPool(), &outer);
  }
  EXPECT_EQ(CurrentBlockPool(), nullptr);
}

}  // namespace
}  // namespace ns_qim::runtime
