// GELU as exporters write it out, x * (1 + erf(x / sqrt(2))) / 2 over five nodes, joined back into
// the one operator, which a product before it can then compute as it writes its result.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Where each value between them has no other reader, Erf of x / sqrt(2) (a Div by sqrt(2) or a
// Mul by its inverse), plus 1, times x and times 1/2 in either order becomes Gelu(x). The scalars
// must be the floats nearest to those numbers; the halving may come first, on x.
void JoinGelu(ImportedGraph& graph);

}  // namespace ns_qim::runtime
