// Rewrites of an imported graph before its nodes are prepared. Each says when it applies, gives
// the same results up to rounding, and does less work.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

void ApplyGraphRules(ImportedGraph& graph);

}  // namespace ns_qim::runtime
