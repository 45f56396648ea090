// Sums that a kernel of the engine's own adds as it writes a layer's result, which spares a pass
// over both terms.
#pragma once

#include <string>

#include "graph/net_descriptor.h"

namespace ns_qim {

// The layer right after `layer` in the graph if it is the sum of `layer`'s result and one other
// blob, whose name goes to `addend`, and nothing later reads `layer`'s result but through that sum;
// else null.
const Layer* FollowingSum(const NetDescriptor& graph, const Layer& layer, std::string& addend);

}  // namespace ns_qim
