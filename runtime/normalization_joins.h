// Layer normalisation that exporters for opsets before 17 spell as a chain of reductions and
// arithmetic, joined back into the one operator it stands for.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Where nothing else reads a value between them, the chain
//   m = ReduceMean(x, last axis); d = x - m; v = ReduceMean(d^2, last axis);
//   y = d / Sqrt(v + epsilon) * scale [+ bias]
// with constant epsilon, scale and bias that vary along the last axis at most becomes
// LayerNormalization(x, scale, bias) over the last axis: one pass over each row for its
// statistics and one for the result, where the chain writes and reads eight whole tensors.
// Where x is an Add of two values that are not constants and nothing else reads it, the
// normalisation becomes SumLayerNormalization(a, b, scale, bias), which adds them as it reads.
void JoinLayerNormalization(ImportedGraph& graph);

}  // namespace ns_qim::runtime
