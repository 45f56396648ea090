// Activations of eight floats in AVX2, for the loops of this folder that apply them as they store.
// Included inside a target region after the ordinary headers, as cpu/simd/target.h describes, so
// it includes none itself but the exponential's header of the same kind.
#pragma once

namespace ns_qim::runtime::avx2 {

#include "runtime/dnnl/exp_avx2.h"

// 1 / (1 + e^-x) with e^-x = 2^u, u = -x log2(e): u = n + f with n whole and |f| <= 1/2, 2^f by
// the exponential's polynomial, and 2^n put into the exponent's bits. x is clamped first where 2^n
// would leave the normal floats, which changes only results below 1e-36. One multiply-add gives u
// rounded to n, by adding 1.5 * 2^23 + 127, which leaves n + 127 in the low bits of the sum, where
// a shift makes the exponent of them; another gives f = u - n from the exact product, so that u is
// never rounded on its own. The quotient is the reciprocal's estimate with one step of Newton's
// method, at a fraction of a division's cost. The result stays within 3e-7 of the exact one
// relatively where |x| < 8; beyond, the rounding of log2(e), 1.3e-8 of it, grows to 6e-7 at x =
// -30. A fourth degree costs one multiply-add less but errs four times as much, and the errors of
// the gates of a deep network add up: with it, networks gated in every block came out two to three
// times as far from exact as plain single precision. The clamp makes a number of NaN.
inline __m256 LogisticOfNumberVector(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3365f)), _mm256_set1_ps(87.3365f));
  const __m256 log2e = _mm256_set1_ps(-1.44269504089f);
  const __m256 magic = _mm256_set1_ps(12583039.0f);
  const __m256 shifted = _mm256_fmadd_ps(x, log2e, magic);
  const __m256 f = _mm256_fmsub_ps(x, log2e, _mm256_sub_ps(shifted, magic));
  const __m256 p = PowerOfTwoNearZero(f);
  const __m256i power = _mm256_slli_epi32(_mm256_castps_si256(shifted), 23);
  const __m256 d = _mm256_fmadd_ps(p, _mm256_castsi256_ps(power), _mm256_set1_ps(1.0f));
  __m256 r = _mm256_rcp_ps(d);
  return _mm256_mul_ps(r, _mm256_fnmadd_ps(d, r, _mm256_set1_ps(2.0f)));
}

// 1 / (1 + e^-x), NaN passing.
inline __m256 LogisticVector(__m256 x) {
  return _mm256_blendv_ps(LogisticOfNumberVector(x), x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// x / (1 + e^-x), within 4e-7 of it relatively where |x| < 8. NaN passes through the product with
// x.
inline __m256 SwishVector(__m256 x) { return _mm256_mul_ps(x, LogisticOfNumberVector(x)); }

// x * min(max(x / 6 + 1/2, 0), 1). The gate's bounds go second, so that a NaN gate becomes a
// bound and the product with x gives NaN back.
inline __m256 HardSwishVector(__m256 x) {
  __m256 gate = _mm256_fmadd_ps(x, _mm256_set1_ps(1.0f / 6.0f), _mm256_set1_ps(0.5f));
  gate = _mm256_min_ps(_mm256_max_ps(gate, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return _mm256_mul_ps(x, gate);
}

}  // namespace ns_qim::runtime::avx2
