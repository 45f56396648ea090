// A global average of a sum with an enlarged value, taken from the value before its enlargement:
// GlobalAveragePool(x + Resize(y)) becomes GlobalAveragePool(x) + GlobalAveragePool(y) where the
// sum has no other reader. The sum's pass over the large tensor goes, and the second average reads
// the small one. Results stay the same up to rounding.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

void SplitAveragesOfSums(ImportedGraph& graph);

}  // namespace ns_qim::runtime
