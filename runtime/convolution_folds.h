// Rewrites that merge a node into the convolution beside it: a per-channel scale or shift after
// it into its weights and bias, one constant factor or a zero padding before it into its weights
// or pads. Each leaves the graph's results the same up to rounding and saves a pass over the
// whole tensor.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

void FoldIntoConvolutions(ImportedGraph& graph);

}  // namespace ns_qim::runtime
