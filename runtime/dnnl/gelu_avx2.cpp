#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/gelu.h"

namespace ns_qim::runtime {

bool HasOwnGelu() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/exp_avx2.h"

namespace ns_qim::runtime::avx2 {
using V = __m256;

// With a = |x| / sqrt(2), erfc(a) is t P(t) e^(-a^2), t = 1 / (1 + p a), P of the fourth degree
// (Abramowitz and Stegun 7.1.26, within 1.5e-7 of erf). Then 1 + erf(x / sqrt(2)) is 2 - erfc(a)
// for x >= 0 and erfc(a) below, which keeps its accuracy where GELU tends to 0. Beyond a = 9
// erfc(a) is taken as 0: it is below 5e-37 there, and its subnormal products would each cost
// the processor a hundred cycles. The cap keeps e^(-a^2) among the normal floats without a
// clamp, and a NaN becomes the cap there, to come back through the product with x.
inline V GeluVector(V x) {
  const V cap = _mm256_set1_ps(9.0f);
  const V scaled =
      _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(0.70710678f));
  const V inside = _mm256_cmp_ps(scaled, cap, _CMP_LT_OQ);
  const V a = _mm256_min_ps(scaled, cap);
  const V d = _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f));
  V t = _mm256_rcp_ps(d);
  t = _mm256_mul_ps(t, _mm256_fnmadd_ps(d, t, _mm256_set1_ps(2.0f)));
  V p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  p = _mm256_and_ps(_mm256_mul_ps(p, t), inside);
  const V complement =
      _mm256_mul_ps(p, Exp(_mm256_mul_ps(_mm256_xor_ps(a, _mm256_set1_ps(-0.0f)), a)));
  const V negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  const V gate =
      _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), complement), complement, negative);
  return _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), gate);
}

void Gelu(const float* x, float* y, int64_t count) {
  constexpr int64_t kLanes = 8;
  int64_t i = 0;
  // Two vectors at a time, so that the latencies of one hide behind the other's work.
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const V a = _mm256_loadu_ps(x + i);
    const V b = _mm256_loadu_ps(x + i + kLanes);
    _mm256_storeu_ps(y + i, GeluVector(a));
    _mm256_storeu_ps(y + i + kLanes, GeluVector(b));
  }
  for (; i + kLanes <= count; i += kLanes) {
    _mm256_storeu_ps(y + i, GeluVector(_mm256_loadu_ps(x + i)));
  }
  if (i < count) {
    // The last few through a full vector, so that they round as the others do.
    alignas(32) float rest[kLanes] = {};
    for (int64_t j = i; j < count; ++j) rest[j - i] = x[j];
    _mm256_store_ps(rest, GeluVector(_mm256_load_ps(rest)));
    for (int64_t j = i; j < count; ++j) y[j] = rest[j - i];
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void Gelu(const float* x, float* y, int64_t count) { avx2::Gelu(x, y, count); }

}  // namespace ns_qim::runtime
