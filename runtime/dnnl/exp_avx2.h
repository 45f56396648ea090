// e^x on eight floats, for the bodies of AVX2 sources: include it after QIM_BEGIN_TARGET, inside
// the namespace of that instruction set. It includes nothing itself (see cpu/simd/target.h).
#pragma once

// 2^f for |f| <= 1/2 by a polynomial of the fifth degree fitted to it there, within 8e-8 of it; the
// Taylor series of the same degree errs by 2.4e-6 at the ends.
inline __m256 PowerOfTwoNearZero(__m256 f) {
  __m256 p = _mm256_set1_ps(0.0013276467f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.0096755419f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.055507135f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.24022120f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.69314694f));
  return _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0000001f));
}

// e^x for x <= 87 as 2^u, u = x log2(e) = n + f with n whole and |f| <= 1/2: 2^f by the polynomial
// above, and 2^n put into the exponent's bits. f comes from the exact product x log2(e) by one
// multiply-add, so that u is never rounded on its own; the rounding of log2(e) itself adds about
// 1e-8 of |u|. Within 3.3e-7 relatively where |x| < 8 and 1.4e-6 out to 87. x is clamped where
// 2^n would leave the normal floats, which only results below 1e-37 notice; NaN becomes a number
// there, which KeepNaN undoes.
inline __m256 Exp(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3365f)), _mm256_set1_ps(87.3365f));
  const __m256 log2e = _mm256_set1_ps(1.44269504089f);
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_fmsub_ps(x, log2e, n);
  const __m256 p = PowerOfTwoNearZero(f);
  const __m256i power =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

// y, but NaN where x is NaN.
inline __m256 KeepNaN(__m256 x, __m256 y) {
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}
