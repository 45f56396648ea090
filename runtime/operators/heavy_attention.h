// The shapes of HeadAttention, which a graph rule writes for the attention of each head as
// exporters spell it out: for each batch n and head h, softmax(scale * q k^T) v, of q (queries x
// depth), k (keys x depth) and v (keys x width), written with the heads of each position side by
// side. The plain step and the loops of a primitive library read the same description.
#pragma once

#include <cstdint>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// Where the matrix of batch n and head h lies in an operand: from n * batch + h * head, its rows
// `row` apart and its columns side by side. A stride of 0 gives every batch or head the same.
struct HeadOperand {
  int64_t batch = 0;
  int64_t head = 0;
  int64_t row = 0;

  int64_t Offset(int64_t n, int64_t h) const { return n * batch + h * head; }
};

struct HeadShape {
  int64_t batches = 1;
  int64_t heads = 1;
  int64_t queries = 0;
  int64_t keys = 0;
  int64_t depth = 0;
  int64_t width = 0;
  HeadOperand q, k, v, out;
  float scale = 1;
  // What is added to the scaled scores before their softmax, where the node has a fourth
  // operand: element (i, j) of head (n, h) at mask.Offset(n, h) + i * mask.row + j * maskColumn.
  bool masked = false;
  HeadOperand mask;
  int64_t maskColumn = 0;
};

// The node's operands come in either of two orders, each of rank 3 or 4 as the attribute `rank`
// says: positions first, (positions, heads, features) or (batches, positions, heads, features),
// or, where the attribute `heads_first` sets the operand's flag, heads first, (heads, positions,
// features) or (batches, heads, positions, features), which may lack leading axes of 1. The
// result is (queries, heads, width) or (batches, queries, heads, width). A fourth operand, added
// to the scores, broadcasts to (heads, queries, keys) or (batches, heads, queries, keys). Refuses
// operands that do not fit.
HeadShape HeadShapeOf(const PrepareContext& context);

}  // namespace ns_qim::runtime
