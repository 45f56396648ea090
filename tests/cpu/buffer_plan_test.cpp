/*
 * Checks planned buffer offsets in three ways: against a bound worked out by hand, by marking
 * every unit in use at every step, and against a slow second planner. The random lifetimes come
 * from fixed seeds, so a failure repeats. Steps are inclusive at both ends: a buffer whose last
 * step is another's first shares that step with it and needs separate room.
 */
#include "cpu/buffer_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace ns_qim::test {
namespace {

TEST(BufferPlan, AChainNeedsNoMoreThanItsLargestStep) {
  // Each row is size, first step, last step. At step 2 the buffers of 8 and 5 are both in use, 13
  // in all; the other steps need at most 11.
  const BufferLifetime chain[] = {{3, 0, 1}, {8, 1, 2}, {5, 2, 3}, {6, 3, 4}, {2, 4, 5}};
  EXPECT_EQ(PlanBuffers(chain).size, 8U + 5U);
}

TEST(BufferPlan, BuffersInUseTogetherNeverOverlap) {
  std::mt19937 random(1);
  std::vector<BufferLifetime> buffers(300);
  for (BufferLifetime& buffer : buffers) {
    const size_t first = random() % 100;
    buffer = {1 + random() % 40, first, first + random() % 12};
  }
  const BufferPlan plan = PlanBuffers(buffers);

  for (size_t step = 0; step < 112; ++step) {
    // One counter for each unit of the plan. Lifetimes end at step 99 + 11 = 110 at the latest, so
    // the loop covers them all, and at() also catches an offset beyond the plan's size.
    std::vector<int> users(plan.size);
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (step < buffers[i].firstStep || step > buffers[i].lastStep) continue;
      for (size_t unit = 0; unit < buffers[i].size; ++unit) {
        ASSERT_EQ(++users.at(plan.offsets[i] + unit), 1) << "buffer " << i << ", step " << step;
      }
    }
  }
}

// The placement by definition: largest first, each at the lowest offset where it overlaps no
// buffer placed before it that is in use at the same time, found by trying every such buffer.
std::vector<size_t> PlacedOneByOne(const std::vector<BufferLifetime>& buffers) {
  std::vector<size_t> bySize(buffers.size());
  std::iota(bySize.begin(), bySize.end(), 0);
  // Stable, because the comparison below draws only the sizes 1, 17, 33 and 49: equal ones are
  // common and must be placed in index order for the offsets to match.
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t a, size_t b) { return buffers[a].size > buffers[b].size; });
  std::vector<size_t> offsets(buffers.size());
  std::vector<size_t> placed;
  for (const size_t next : bySize) {
    const auto clashes = [&](size_t offset) {
      return std::ranges::any_of(placed, [&](size_t other) {
        const BufferLifetime& a = buffers[next];
        const BufferLifetime& b = buffers[other];
        return a.firstStep <= b.lastStep && b.firstStep <= a.lastStep &&
               offset < offsets[other] + b.size && offsets[other] < offset + a.size;
      });
    };
    // The lowest free offset is 0 or the end of a placed buffer.
    size_t best = 0;
    if (clashes(0)) {
      // Some end is always found, since nothing placed lies beyond the highest one.
      best = SIZE_MAX;
      for (const size_t other : placed) {
        const size_t end = offsets[other] + buffers[other].size;
        if (end < best && !clashes(end)) best = end;
      }
    }
    offsets[next] = best;
    placed.push_back(next);
  }
  return offsets;
}

TEST(BufferPlan, PlacesEachBufferAtTheLowestFreeOffset) {
  std::mt19937 random(7);
  for (const size_t steps : {5, 40, 400}) {
    std::vector<BufferLifetime> buffers(500);
    for (BufferLifetime& buffer : buffers) {
      const size_t first = random() % steps;
      buffer = {1 + random() % 4 * 16, first, first + random() % 20};
    }
    EXPECT_EQ(PlanBuffers(buffers).offsets, PlacedOneByOne(buffers)) << steps << " steps";
  }
}

}  // namespace
}  // namespace ns_qim::test
