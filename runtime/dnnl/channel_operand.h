// A product or sum of a channels-last tensor with one value per channel, as in the scales of
// squeeze-and-excitation blocks. The library's binary primitive broadcasts such an operand along
// the pixels several times slower than the bytes allow; this loop keeps the channel's values in
// registers and streams the pixels.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

enum class ChannelOperation : uint8_t { MULTIPLY, ADD };

// A step handed both operands in the node's order, channels last: `full` is the index of the one
// of the result's shape, the other holds `channels` values.
std::unique_ptr<Step> ChannelOperandStep(ChannelOperation operation, size_t full, int64_t channels);

}  // namespace ns_qim::runtime
