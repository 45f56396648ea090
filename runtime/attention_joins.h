// The attention of each head as exporters spell it out, joined into one HeadAttention node that
// reads the heads where they lie.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Where each value between them has no other reader:
//   Transpose(MatMul(Softmax(MatMul(Transpose(q) * c, Transpose(k))), Transpose(v)))
// with q and v turned by (1, 0, 2), k by (1, 2, 0) and the result by (1, 0, 2), a softmax over the
// last axis, and c a scalar constant by which the queries are multiplied or divided, or none,
// becomes HeadAttention(q, k, v) with that scale.
void JoinHeadAttention(ImportedGraph& graph);

}  // namespace ns_qim::runtime
