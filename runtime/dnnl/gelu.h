// GELU, x * (1 + erf(x / sqrt(2))) / 2, over a row of values with AVX2. Measured on one AVX2 core
// over 32 x 512 values, the library's GELU took 14.6 us as a step of its own and 13.5 us more as
// the post-op of the product before it, this loop 7.4 us; so such a product writes its result
// bare and the loop passes over it once more, in place.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the loop (AVX2 and FMA).
bool HasOwnGelu();

// y = GELU(x) for `count` values; `y` may be `x`. Within 3e-7 max(1, |x|) of the exact result,
// which where it is far below x, as for x below -1, is a looser bound than a relative one; NaN
// passes.
void Gelu(const float* x, float* y, int64_t count);

}  // namespace ns_qim::runtime
