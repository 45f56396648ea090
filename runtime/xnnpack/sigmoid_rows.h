// The logistic function over a run of floats, on NEON. Accurate to a few parts in a million of
// each result, which keeps a map of small values within tolerance of its own largest.
#pragma once

#include <cstdint>

namespace ns_qim::runtime::xnnpack {

// `output` may be `input`. NaNs stay NaN; beyond about 88 in magnitude a result is that of the
// bound, 1 or a value near the smallest normal float.
void SigmoidRows(const float* input, float* output, int64_t count);

}  // namespace ns_qim::runtime::xnnpack
