#include "runtime/operator.h"

namespace ns_qim::runtime {

std::span<const OperatorEntry> StructuralOperators() { return {}; }

}  // namespace ns_qim::runtime
