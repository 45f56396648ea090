// The mean over the pixels of each channel of images that lie channels last, as the squeeze of a
// squeeze-and-excitation block takes it. The library's global pooling costs some microseconds a
// call besides its pass over the image, which is most of its time on the small images of a
// network's later blocks: there a loop that sums blocks of pixels in registers takes half as long.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// A step for a GlobalAveragePool node of FLOAT images of two spatial axes, where the processor
// has AVX2; none for other nodes, which the library's pooling takes.
std::unique_ptr<Step> ClaimGlobalMean(PrepareContext& context);

// Floats of the sums that GlobalMean works in: the channels in whole vectors.
constexpr int64_t GlobalMeanSumFloats(int64_t channels) { return (channels + 7) / 8 * 8; }

// means[c] = the mean of the `pixels` values of channel c, of `channels` to a pixel, for one
// image; `sums` holds GlobalMeanSumFloats(channels) floats to work in.
void GlobalMean(const float* image, int64_t pixels, int64_t channels, float* sums, float* means);

}  // namespace ns_qim::runtime
