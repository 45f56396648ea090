#include "runtime/operator.h"

namespace ns_qim::runtime {

std::span<const OperatorEntry> HeavyOperators() { return {}; }

}  // namespace ns_qim::runtime
