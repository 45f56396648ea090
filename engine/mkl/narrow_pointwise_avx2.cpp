#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/narrow_pointwise_rows.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2,fma")
#include "cpu/simd/avx2.h"

namespace ns_qim::avx2 {
inline F32 MulAdd(F32 a, F32 b, F32 c) {
  return F32(_mm256_fmadd_ps(__m256(a), __m256(b), __m256(c)));
}

// Pairwise additions within each half leave the sums of the first four vectors' halves in one
// vector and of the last four in another; adding the halves across gives the totals in order.
inline F32 LaneSums(const F32 (&sums)[8]) {
  const auto add = [](F32 a, F32 b) { return F32(_mm256_hadd_ps(__m256(a), __m256(b))); };
  const F32 first = add(add(sums[0], sums[1]), add(sums[2], sums[3]));
  const F32 last = add(add(sums[4], sums[5]), add(sums[6], sums[7]));
  const F32 low = F32(_mm256_permute2f128_ps(__m256(first), __m256(last), 0x20));
  const F32 high = F32(_mm256_permute2f128_ps(__m256(first), __m256(last), 0x31));
  return low + high;
}
}  // namespace ns_qim::avx2

#include "engine/mkl/narrow_pointwise_body.h"

namespace ns_qim::avx2 {
void NarrowPointwiseEntry(const NarrowPointwiseGeometry& geometry,
                          const NarrowPointwiseOperands& operands) {
  NarrowPointwiseBody(geometry, operands);
}
}  // namespace ns_qim::avx2
QIM_END_TARGET
