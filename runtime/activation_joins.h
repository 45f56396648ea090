// Activations that exporters spell as a product of a value with a gate computed from it, joined
// back into the one operator that they stand for, which the convolution before them can then
// compute as it writes its result.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Where nothing else reads the gate, Mul(x, HardSigmoid(x)) with the gate's slope 1/6 and offset
// 1/2 becomes HardSwish(x), and Mul(x, Sigmoid(x)) becomes Swish(x): the same arithmetic in the
// same order, one pass instead of two.
void JoinSelfGating(ImportedGraph& graph);

}  // namespace ns_qim::runtime
