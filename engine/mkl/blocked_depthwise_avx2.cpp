/*
 * Builds the blocked depthwise loops for AVX2 with FMA, where a block of eight channels fills one
 * vector and four results are computed side by side.
 */
#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/blocked_depthwise_rows.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2,fma")
#include "cpu/simd/avx2.h"

namespace ns_qim::avx2 {
// Rounds once, so results can differ in their last bits from the SSE2 form's.
inline F32 MulAdd(F32 a, F32 b, F32 c) {
  return F32(_mm256_fmadd_ps(__m256(a), __m256(b), __m256(c)));
}
}  // namespace ns_qim::avx2

#include "engine/mkl/blocked_depthwise_body.h"

namespace ns_qim::avx2 {
void BlockedDepthwiseEntry(const BlockedDepthwiseGeometry& geometry,
                           const BlockedDepthwiseOperands& operands) {
  BlockedDepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::avx2
QIM_END_TARGET
