// The operators that read a map at computed points, which SamplingOperators() lists.
#pragma once

#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// GridSample at opsets 16 to 19: a 4-D map, and modes named bilinear, nearest and bicubic.
std::unique_ptr<Step> PrepareGridSample16(PrepareContext& context);
// GridSample from opset 20: maps of one to three spatial dimensions, modes linear, nearest, cubic.
std::unique_ptr<Step> PrepareGridSample20(PrepareContext& context);
// RoiAlign at opset 10, without a coordinate mode, and from opset 16, with one.
std::unique_ptr<Step> PrepareRoiAlign(PrepareContext& context);

}  // namespace ns_qim::runtime
