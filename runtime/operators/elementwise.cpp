#include "runtime/operator.h"

namespace ns_qim::runtime {

std::span<const OperatorEntry> ElementwiseOperators() { return {}; }

}  // namespace ns_qim::runtime
