// A product or sum of a tensor with one value per channel, as in the scales of squeeze-and-
// excitation blocks, and a sum of the same shape after it, as a decoder adds its skip branch. The
// library's binary primitive broadcasts such an operand along the pixels of a channels-last
// tensor several times slower than the bytes allow; these loops stream the pixels.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

enum class ChannelOperation : uint8_t { MULTIPLY, ADD };

// A step handed both operands in the node's order, in either layout: `full` is the index of the
// one of the result's shape, the other holds `channels` values. It takes in an Add of a tensor of
// its result's shape that follows it.
std::unique_ptr<Step> ChannelOperandStep(ChannelOperation operation, size_t full, int64_t channels);

}  // namespace ns_qim::runtime
