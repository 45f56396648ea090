// For a build without a primitive library: every node runs its plain step.
#include "runtime/operator.h"

namespace ns_qim::runtime {

std::span<const ClaimEntry> AcceleratedOperators() { return {}; }

}  // namespace ns_qim::runtime
