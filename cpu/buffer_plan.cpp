#include "cpu/buffer_plan.h"

#include <algorithm>
#include <numeric>

namespace ns_qim {
namespace {

// The buffers placed so far, found by their lives: a tree over the buffers in order of first
// step that keeps the latest last step under each node, so that a query visits only the buffers
// that live together with the one asked about (and the nodes above them).
class PlacedByLife {
 public:
  explicit PlacedByLife(std::span<const BufferLifetime> buffers)
      : buffers(buffers), order(buffers.size()), position(buffers.size()) {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return buffers[a].firstStep < buffers[b].firstStep;
    });
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
    while (leaves < order.size()) leaves *= 2;
    latestEnd.assign(2 * leaves, 0);
  }

  void Place(size_t buffer) {
    size_t node = leaves + position[buffer];
    latestEnd[node] = buffers[buffer].lastStep + 1;
    for (node /= 2; node > 0; node /= 2) {
      latestEnd[node] = std::max(latestEnd[2 * node], latestEnd[2 * node + 1]);
    }
  }

  // Appends the placed buffers that are in use at some step of `life`.
  void LivingWith(const BufferLifetime& life, std::vector<size_t>& found) const {
    const auto startsAfter = std::partition_point(order.begin(), order.end(), [&](size_t buffer) {
      return buffers[buffer].firstStep <= life.lastStep;
    });
    Visit(1, 0, leaves, static_cast<size_t>(startsAfter - order.begin()), life.firstStep + 1,
          found);
  }

 private:
  // Those under `node`, which spans the positions [first, last), before `end`, in use at
  // `fromEnd` - 1 or later.
  void Visit(size_t node, size_t first, size_t last, size_t end, size_t fromEnd,
             std::vector<size_t>& found) const {
    if (first >= end || latestEnd[node] < fromEnd) return;
    if (node >= leaves) {
      found.push_back(order[first]);
      return;
    }
    const size_t middle = (first + last) / 2;
    Visit(2 * node, first, middle, end, fromEnd, found);
    Visit(2 * node + 1, middle, last, end, fromEnd, found);
  }

  std::span<const BufferLifetime> buffers;
  std::vector<size_t> order;     // Buffers by first step.
  std::vector<size_t> position;  // In `order`, by buffer.
  size_t leaves = 1;
  std::vector<size_t> latestEnd;  // Last step + 1 of the placed buffers under a node; 0: none.
};

}  // namespace

// Largest first, each into the lowest gap that is free for its whole life. Only the buffers that
// live together with it can push it up, so only those are looked at, in the order of their offsets.
BufferPlan PlanBuffers(std::span<const BufferLifetime> buffers) {
  std::vector<size_t> bySize(buffers.size());
  std::iota(bySize.begin(), bySize.end(), 0);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t a, size_t b) { return buffers[a].size > buffers[b].size; });

  BufferPlan plan{.offsets = std::vector<size_t>(buffers.size())};
  PlacedByLife placed(buffers);
  std::vector<size_t> living;
  for (const size_t next : bySize) {
    living.clear();
    placed.LivingWith(buffers[next], living);
    std::sort(living.begin(), living.end(),
              [&](size_t a, size_t b) { return plan.offsets[a] < plan.offsets[b]; });
    size_t offset = 0;
    for (const size_t other : living) {
      if (plan.offsets[other] >= offset + buffers[next].size) break;
      offset = std::max(offset, plan.offsets[other] + buffers[other].size);
    }
    plan.offsets[next] = offset;
    plan.size = std::max(plan.size, offset + buffers[next].size);
    placed.Place(next);
  }
  return plan;
}

}  // namespace ns_qim
