// Nodes computed at load because all their operands are constants.
#pragma once

#include <cstdint>

#include "runtime/graph.h"
#include "runtime/layout_plan.h"
#include "runtime/node_context.h"

namespace ns_qim::runtime {

// Runs `step` on the node's constant operands and keeps its results as constants of the plan; a
// result that the step does not compute is defined as the node declares it. `foldingWork` is the
// work that folding has taken so far in the model; refuses the node past the limit or when its
// step fails.
void FoldConstants(LayoutPlan& plan, const GraphNode& node, const NodeRequests& requests,
                   Step* step, int64_t& foldingWork);

}  // namespace ns_qim::runtime
