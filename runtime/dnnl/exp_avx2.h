// e^x on eight floats, for the bodies of AVX2 sources: include it after QIM_BEGIN_TARGET, inside
// the namespace of that instruction set. It includes nothing itself (see cpu/simd/target.h).
#pragma once

// e^x for x <= 87 as 2^u, u = x log2(e) = n + f with n whole and |f| <= 1/2: 2^f by its Taylor
// series to the fifth power, within 3e-7, and 2^n put into the exponent's bits. The rounding of
// u adds 6e-8 of |u| to the relative error. u is clamped where 2^n would leave the normal floats,
// which only results below 1e-37 notice; NaN becomes a number there, which KeepNaN undoes.
inline __m256 Exp(__m256 x) {
  __m256 u = _mm256_mul_ps(x, _mm256_set1_ps(1.44269504089f));
  u = _mm256_min_ps(_mm256_max_ps(u, _mm256_set1_ps(-126.0f)), _mm256_set1_ps(126.0f));
  const __m256 n = _mm256_round_ps(u, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_sub_ps(u, n);  // Exact.
  // (ln 2)^k / k!, from the fifth power down.
  __m256 p = _mm256_set1_ps(0.001333355815f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.009618129108f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.055504108665f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.240226506959f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.693147180560f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i power =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

// y, but NaN where x is NaN.
inline __m256 KeepNaN(__m256 x, __m256 y) {
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}
