/*
 * Compiles the SSE2 form of the pointwise loops and chooses between it and the AVX2 form, which is
 * only declared here. The shared body is included inside the target region and after MulAdd and
 * LaneSums, because it calls both.
 */
#include "engine/mkl/narrow_pointwise_rows.h"

#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/processor_form.h"

namespace ns_qim::avx2 {
void NarrowPointwiseEntry(const NarrowPointwiseGeometry& geometry,
                          const NarrowPointwiseOperands& operands);
}  // namespace ns_qim::avx2

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"

namespace ns_qim::sse2 {
// SSE2 has no fused multiply-add, so the product is rounded before the addition.
inline F32 MulAdd(F32 a, F32 b, F32 c) { return a * b + c; }

// A transpose of the four vectors, whose columns are then added.
inline F32 LaneSums(const F32 (&sums)[4]) {
  const __m128 a = __m128(sums[0]);
  const __m128 b = __m128(sums[1]);
  const __m128 c = __m128(sums[2]);
  const __m128 d = __m128(sums[3]);
  // Holds a0+a2, b0+b2, a1+a3, b1+b3, and the next line holds the same for c and d. Joining the
  // low halves and the high halves and adding them gives the full sums in the order a, b, c, d.
  const __m128 ab = _mm_add_ps(_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b));
  const __m128 cd = _mm_add_ps(_mm_unpacklo_ps(c, d), _mm_unpackhi_ps(c, d));
  return F32(_mm_add_ps(_mm_movelh_ps(ab, cd), _mm_movehl_ps(cd, ab)));
}
}  // namespace ns_qim::sse2

#include "engine/mkl/narrow_pointwise_body.h"

namespace ns_qim::sse2 {
void NarrowPointwiseEntry(const NarrowPointwiseGeometry& geometry,
                          const NarrowPointwiseOperands& operands) {
  NarrowPointwiseBody(geometry, operands);
}
}  // namespace ns_qim::sse2
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

NarrowPointwiseFunction* NarrowPointwise() {
  return FormForProcessor(avx2::NarrowPointwiseEntry, sse2::NarrowPointwiseEntry);
}

}  // namespace ns_qim
