// The loops of a product or sum with one value per channel, y = op(x, s) (+ z), with AVX2. The
// portable loops leave it to the compiler, which stays at four lanes and splits every row of
// channels that ends inside a vector into single elements.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the loops (AVX2).
bool HasChannelLoops();

// Channels last: `pixels` runs of `channels` values, s holding one per channel. `z` may be null;
// `y` may be `x` or `z`. Each element is rounded as the portable loop rounds it: the product or
// sum, then the addition of z.
void ChannelsLastProduct(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                         int64_t channels);
void ChannelsLastSum(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                     int64_t channels);

// Channels last: y = (x - mean) * factor + bias, each with one value per channel, rounded after
// each operation as the plain normalisation rounds; then max(y, 0) where `clampAtZero`. `y` may
// be `x`.
void ChannelsLastNormalization(const float* x, const float* mean, const float* factor,
                               const float* bias, float* y, int64_t pixels, int64_t channels,
                               bool clampAtZero);

}  // namespace ns_qim::runtime
