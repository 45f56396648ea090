#include "cpu/buffer_plan.h"

#include <algorithm>
#include <numeric>

namespace ns_qim {
namespace {

bool LiveTogether(const BufferLifetime& a, const BufferLifetime& b) {
  return a.firstStep <= b.lastStep && b.firstStep <= a.lastStep;
}

}  // namespace

// Largest first, each into the lowest gap that is free for its whole life.
BufferPlan PlanBuffers(std::span<const BufferLifetime> buffers) {
  std::vector<size_t> bySize(buffers.size());
  std::iota(bySize.begin(), bySize.end(), 0);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t a, size_t b) { return buffers[a].size > buffers[b].size; });

  BufferPlan plan{.offsets = std::vector<size_t>(buffers.size())};
  std::vector<size_t> placed;  // By rising offset.
  for (const size_t next : bySize) {
    size_t offset = 0;
    for (const size_t other : placed) {
      if (plan.offsets[other] >= offset + buffers[next].size) break;
      if (LiveTogether(buffers[next], buffers[other])) {
        offset = std::max(offset, plan.offsets[other] + buffers[other].size);
      }
    }
    plan.offsets[next] = offset;
    plan.size = std::max(plan.size, offset + buffers[next].size);
    const auto above = std::partition_point(
        placed.begin(), placed.end(), [&](size_t other) { return plan.offsets[other] <= offset; });
    placed.insert(above, next);
  }
  return plan;
}

}  // namespace ns_qim
