// The windows of IR pooling layers, made to give the output that a layer declares.
#pragma once

#include "graph/layers.h"
#include "graph/loaders/ir_elements.h"

namespace ns_qim {

// The "kernel" attribute whenever it gives the declared output; otherwise the whole plane without
// padding, which is what stored models whose kernel does not fit rely on.
PoolingParams IrMaxPoolWindow(const IrLayer& layer);

// The attributes as they are. "exclude-pad" says whether the padding counts towards the divisor,
// and is taken as true when it is missing.
PoolingParams IrAvgPoolWindow(const IrLayer& layer);

}  // namespace ns_qim
