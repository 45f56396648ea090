// The mean of each channel over the pixels of a channels-last map, on NEON.
#pragma once

#include <cstdint>

namespace ns_qim::runtime::xnnpack {

// `pixels` rows of `channels` floats in, one row of `channels` means out. Sums run pixel by
// pixel in the input's order, one sum a channel.
void ChannelMeans(const float* input, int64_t pixels, int64_t channels, float* output);

}  // namespace ns_qim::runtime::xnnpack
