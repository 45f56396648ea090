// GELU, x * (1 + erf(x / sqrt(2))) / 2, over a row of values with AVX2. The library's erf costs
// about as much per value as a product of 32 rows by a 128 x 512 matrix spends on each value of
// its result, so a product followed by GELU writes its result bare, and this loop passes over it
// once more, in place, in about half the library's time.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the loop (AVX2 and FMA).
bool HasOwnGelu();

// y = GELU(x) for `count` values; `y` may be `x`. Within 1e-7 |x| of the exact result, which
// where it is far below x, as for x below -1, is a looser bound than a relative one; NaN passes.
void Gelu(const float* x, float* y, int64_t count);

}  // namespace ns_qim::runtime
