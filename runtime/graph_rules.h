// Rewrites of an imported graph before its nodes are prepared. Each says when it applies, gives
// the same results up to rounding, and does less work.
#pragma once

#include <functional>
#include <vector>

#include "runtime/graph.h"

namespace ns_qim::runtime {

void ApplyGraphRules(ImportedGraph& graph);

// The scales of every axis of a Resize or an Upsample, where they are known before the shapes
// are; none otherwise, as where sizes are given instead. `constant` gives a value's constant, or
// null.
std::vector<float> ResamplingScales(const GraphNode& resize, int opset,
                                    const std::function<const Tensor*(int32_t value)>& constant);

}  // namespace ns_qim::runtime
