#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ns_qim {

// A buffer that is in use from one step of a run to another, both included.
struct BufferLifetime {
  size_t size;
  size_t firstStep;
  size_t lastStep;
};

struct BufferPlan {
  std::vector<size_t> offsets;  // One per buffer, in the unit of the sizes.
  size_t size = 0;
};

// Lays the buffers out in one block, such that those in use at the same step do not overlap. The
// less memory a run touches, the more of it stays in the processor's caches.
BufferPlan PlanBuffers(std::span<const BufferLifetime> buffers);

}  // namespace ns_qim
