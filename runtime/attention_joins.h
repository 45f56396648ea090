// The attention of each head as exporters spell it out, joined into one HeadAttention node that
// reads the heads where they lie.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Where each value between them has no other reader:
//   Transpose(MatMul(Softmax(MatMul(q', k') * c + m), v'))
// of rank 3 or 4, the result turned by (1, 0, 2) or (0, 2, 1, 3), with a softmax over the last
// axis, c a scalar constant by which the scores or the queries are multiplied or divided, or
// none, and m any value added to the scores, or none, becomes HeadAttention(q, k, v, m) with
// that scale. Each of q' and v' is q or v turned by
// the result's permutation, or q or v as it lies, heads first; k' is k turned by (1, 2, 0) or
// (0, 2, 3, 1), or turned heads first by (0, 2, 1) or (0, 1, 3, 2).
void JoinHeadAttention(ImportedGraph& graph);

}  // namespace ns_qim::runtime
