#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/gelu.h"

namespace ns_qim::runtime {

bool HasOwnGelu() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")

namespace ns_qim::runtime::avx2 {
using V = __m256;

// erf(a), a = x / sqrt(2), as a P(a^2) / Q(a^2), both of the fifth degree, fitted to erf(a) / a
// over [0, 4] in double (within 2.1e-8 of erf there; 4.2e-7 as floats round it). Beyond 4, where
// erf is 1 in float, a is clamped; the quotient is clamped to [-1, 1], so that 1 + erf(a) never
// falls below 0 far left. A NaN becomes the bound in the clamp of a, to come back through the
// product with x. A division costs less here than the exponential that other forms need.
inline V GeluVector(V x) {
  V a = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678f));
  a = _mm256_max_ps(_mm256_min_ps(a, _mm256_set1_ps(4.0f)), _mm256_set1_ps(-4.0f));
  const V t = _mm256_mul_ps(a, a);
  V p = _mm256_set1_ps(1.97464753e-06f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.000288049264f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.00400424648f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.0534693306f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.196263775f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.12837898f));
  V q = _mm256_set1_ps(3.74793663e-05f);
  q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.00121649448f));
  q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.0154456359f));
  q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.116482447f));
  q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(0.507265399f));
  q = _mm256_fmadd_ps(q, t, _mm256_set1_ps(1.0f));
  const V one = _mm256_set1_ps(1.0f);
  V erf = _mm256_mul_ps(a, _mm256_div_ps(p, q));
  erf = _mm256_max_ps(_mm256_min_ps(erf, one), _mm256_set1_ps(-1.0f));
  return _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), _mm256_add_ps(erf, one));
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
