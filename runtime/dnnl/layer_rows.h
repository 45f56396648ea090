// Layer normalisation of contiguous rows with AVX2, the sum of two addends taken as it reads
// them. Measured on one AVX2 core, the plain step's loops, which the compiler widens to SSE2 at
// best, took 3.0 us over 32 rows of 128, and 14 and 52 us over the sums of 64 rows of 256 and of
// 128 rows of 512; these 2.5, 9.1 and 30.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the loops (AVX2 and FMA).
bool HasOwnLayerRows();

struct LayerRows {
  int64_t rows = 0;
  int64_t width = 0;
  float epsilon = 0;
};

// y = (x - mean) / sqrt(variance + epsilon) * scale + bias for each row of x, where x is `a`, or
// a + b where `b` is not null; `bias` may be null. The statistics are those of the plain step:
// the mean of the differences from the row's first value, then the mean square of the
// differences from the mean, in float over runs of 256 values that add up in double. A row whose
// squares leave the floats is summed in double, which makes NaN of a row that holds NaN.
void NormalizeLayerRows(const LayerRows& shape, const float* a, const float* b, const float* scale,
                        const float* bias, float* y);

}  // namespace ns_qim::runtime
