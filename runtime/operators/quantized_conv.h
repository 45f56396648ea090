// The channels-last form of QLinearConv, which the row-major operator hands a node to first.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/operator.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime::quantized {

// A step over unsigned bytes that lie channels last, with the layouts of its input and output
// declared, for a QLinearConv of one group or a depthwise one over two spatial axes whose
// weights, scales, zero points and bias are known at load; null where it does not apply (the form
// of this processor has none, or a pair of weights could saturate its byte product). `centred`
// holds each filter's weights less their zero point, `centredStride` values a filter.
std::unique_ptr<Step> PrepareChannelsLastConvolution(PrepareContext& context,
                                                     const GroupedWindow& plan,
                                                     std::span<const int16_t> centred,
                                                     int64_t centredStride);

}  // namespace ns_qim::runtime::quantized
