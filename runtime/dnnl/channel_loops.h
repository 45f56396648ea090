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
// each operation as the plain normalisation rounds; then max(y, 0) where `clampAtZero`. The
// pixels of x lie `xStride` floats apart and those of y `yStride`, so that y may be a band of
// channels in a wider image; `y` may be `x`.
struct ChannelNormalizationRows {
  const float* mean;
  const float* factor;
  const float* bias;
  int64_t channels;
  bool clampAtZero;
};
void ChannelsLastNormalization(const ChannelNormalizationRows& rows, const float* x,
                               int64_t xStride, float* y, int64_t yStride, int64_t pixels);

}  // namespace ns_qim::runtime
