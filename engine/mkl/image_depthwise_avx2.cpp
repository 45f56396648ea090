#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/image_depthwise_rows.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2,fma")
#include "cpu/simd/avx2.h"

namespace ns_qim::avx2 {
inline float MulAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline F32 MulAdd(F32 a, F32 b, F32 c) {
  return F32(_mm256_fmadd_ps(__m256(a), __m256(b), __m256(c)));
}

struct EvenOddLanes {
  F32 even, odd;
};

// Picks the lanes within each half, which leaves a's and b's in alternate quarters: lane i holds
// the pair of column InOrder would put in lane i.
inline EvenOddLanes EvenOdd(F32 a, F32 b) {
  return {F32(_mm256_shuffle_ps(__m256(a), __m256(b), 0x88)),
          F32(_mm256_shuffle_ps(__m256(a), __m256(b), 0xDD))};
}

// Puts the quarters of what EvenOdd made, or of sums of such vectors, in order.
inline F32 InOrder(F32 v) {
  return F32(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(__m256(v)), 0xD8)));
}
}  // namespace ns_qim::avx2

#include "engine/mkl/image_depthwise_body.h"

namespace ns_qim::avx2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands) {
  DepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::avx2
QIM_END_TARGET
