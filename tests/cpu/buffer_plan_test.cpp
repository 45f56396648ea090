#include "cpu/buffer_plan.h"

#include <gtest/gtest.h>

#include <random>

namespace ns_qim::test {
namespace {

TEST(BufferPlan, AChainNeedsNoMoreThanItsLargestStep) {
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
    std::vector<int> users(plan.size);
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (step < buffers[i].firstStep || step > buffers[i].lastStep) continue;
      for (size_t unit = 0; unit < buffers[i].size; ++unit) {
        ASSERT_EQ(++users.at(plan.offsets[i] + unit), 1) << "buffer " << i << ", step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace ns_qim::test
