// Swish, x / (1 + e^-x), over a row of values with AVX2. The library's Swish costs about twice
// as much per value as a primitive of its own, and two to three times as much as the post-op of a
// convolution, where over a large result it takes longer than the convolution itself; such a
// result is better written bare and passed over once more by this loop, in place.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the loop (AVX2 and FMA).
bool HasOwnSwish();

// y = x / (1 + e^-x) for `count` values; `y` may be `x`. Within 4e-7 of the result relatively
// where |x| < 8 and 1.3e-6 down to x = -80, but for results below 1e-36; NaN passes.
void Swish(const float* x, float* y, int64_t count);

}  // namespace ns_qim::runtime
