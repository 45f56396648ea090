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

// e^t for t in [-87, 88]: t = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to the
// sixth power (relative error below 2e-7 there), and 2^n put into the exponent's bits. Outside
// that range t is clamped, which leaves Swish within 1e-36 of its value.
inline V Exp(V t) {
  t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const V n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.44269504089f)),
                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 in two parts, the first with few bits, so that n times it is exact.
  V r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  V p = _mm256_set1_ps(1.0f / 720);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  const __m256i scale =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

// x / (1 + e^-x) by the reciprocal's estimate and one step of Newton's method: a relative error
// near 1e-7 at a fraction of a division's cost. The clamp inside Exp turns NaN into a number, but
// the product with x gives NaN back.
inline V Swish(V x) {
  const V d = _mm256_add_ps(_mm256_set1_ps(1.0f), Exp(_mm256_sub_ps(_mm256_setzero_ps(), x)));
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
