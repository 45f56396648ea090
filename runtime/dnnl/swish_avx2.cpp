#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/swish.h"

namespace ns_qim::runtime {

bool HasOwnSwish() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

// x / (1 + e^-x) with e^-x = 2^u, u = -x log2(e): u = n + f with n whole and |f| <= 1/2, 2^f by
// the Taylor series of e^(f ln 2) to the fifth power, and 2^n put into the exponent's bits. The
// float product u carries most of the error, which stays below 5e-6 of the result; u is clamped
// where 2^n would leave the normal floats, which changes only results below 1e-36. The quotient
// is the reciprocal's estimate with one step of Newton's method, at a fraction of a division's
// cost. NaN passes: the clamp makes a number of it, but the product with x gives it back.
inline V Swish(V x) {
  V u = _mm256_mul_ps(x, _mm256_set1_ps(-1.44269504089f));
  u = _mm256_min_ps(_mm256_max_ps(u, _mm256_set1_ps(-126.0f)), _mm256_set1_ps(126.0f));
  const V n = _mm256_round_ps(u, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const V f = _mm256_sub_ps(u, n);  // Exact.
  // (ln 2)^k / k!, from the fifth power down.
  V p = _mm256_set1_ps(0.001333355815f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.009618129108f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.055504108665f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.240226506959f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.693147180560f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i power =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const V d = _mm256_fmadd_ps(p, _mm256_castsi256_ps(power), _mm256_set1_ps(1.0f));
  V r = _mm256_rcp_ps(d);
  r = _mm256_mul_ps(r, _mm256_fnmadd_ps(d, r, _mm256_set1_ps(2.0f)));
  return _mm256_mul_ps(x, r);
}

}  // namespace

void Swish(const float* x, float* y, int64_t count) {
  constexpr int64_t kLanes = 8;
  int64_t i = 0;
  // Two vectors at a time, so that the latencies of one hide behind the other's work.
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const V a = _mm256_loadu_ps(x + i);
    const V b = _mm256_loadu_ps(x + i + kLanes);
    _mm256_storeu_ps(y + i, Swish(a));
    _mm256_storeu_ps(y + i + kLanes, Swish(b));
  }
  for (; i + kLanes <= count; i += kLanes) _mm256_storeu_ps(y + i, Swish(_mm256_loadu_ps(x + i)));
  if (i < count) {
    // The last few through a full vector, so that they round as the others do.
    alignas(32) float rest[kLanes] = {};
    for (int64_t j = i; j < count; ++j) rest[j - i] = x[j];
    _mm256_store_ps(rest, Swish(_mm256_load_ps(rest)));
    for (int64_t j = i; j < count; ++j) y[j] = rest[j - i];
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void Swish(const float* x, float* y, int64_t count) { avx2::Swish(x, y, count); }

}  // namespace ns_qim::runtime
