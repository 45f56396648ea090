// The logistic function over a run of floats, on NEON, and on a vector for steps that take a
// Sigmoid in. Accurate to a few parts in ten million of each result, which keeps a map of small
// values within tolerance of its own largest.
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace ns_qim::runtime::xnnpack {

// `output` may be `input`. NaNs stay NaN; beyond about 88 in magnitude a result is that of the
// bound, 1 or a value near the smallest normal float.
void SigmoidRows(const float* input, float* output, int64_t count);

// The constants of Logistic, made once for a run of vectors.
struct LogisticConstants {
  // The bounds keep 2^n of exp(-x) = 2^n * exp(r) a normal float for every n that rounding
  // gives.
  static constexpr float kLowest = -88.0f, kHighest = 87.3f;
  // 1.5 * 2^23 rounds a float to an integer as it is added, and the 127 in its lowest bits is
  // the exponent bias: shifted left by the mantissa's 23 bits, the sum's bits are the float 2^n.
  static constexpr float kRounding = 12583039.0f;
  static constexpr float kLog2e = 1.44269504f, kLn2 = 0.693147181f;

  float32x4_t lowest = vdupq_n_f32(kLowest), highest = vdupq_n_f32(kHighest);
  float32x4_t rounding = vdupq_n_f32(kRounding), minusLog2e = vdupq_n_f32(-kLog2e);
  float32x4_t ln2 = vdupq_n_f32(kLn2), one = vdupq_n_f32(1.0f);
};

// 1 / (1 + exp(-x)), with exp(-x) = 2^n * exp(-q) for n = round(-x log2 e) and q = x + n ln 2,
// |q| <= ln 2 / 2, where a Taylor polynomial of the sixth degree errs by less than 2e-7. The
// fifth degree, one multiply-add less, errs by 3.3e-6, and the gates of a deep network add that
// up to twice the error of plain single precision. Dividing costs one instruction, fewer than
// refining a reciprocal estimate.
[[gnu::always_inline]] inline float32x4_t Logistic(float32x4_t x, const LogisticConstants& k) {
  x = vminq_f32(vmaxq_f32(x, k.lowest), k.highest);
  const float32x4_t rounded = vfmaq_f32(k.rounding, x, k.minusLog2e);
  const float32x4_t n = vsubq_f32(rounded, k.rounding);
  const float32x4_t q = vfmaq_f32(x, n, k.ln2);
  float32x4_t p = vdupq_n_f32(1.0f / 720);
  p = vfmaq_f32(vdupq_n_f32(-1.0f / 120), p, q);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 24), p, q);
  p = vfmaq_f32(vdupq_n_f32(-1.0f / 6), p, q);
  p = vfmaq_f32(vdupq_n_f32(0.5f), p, q);
  p = vfmaq_f32(vdupq_n_f32(-1.0f), p, q);
  p = vfmaq_f32(k.one, p, q);
  const float32x4_t scale = vreinterpretq_f32_s32(vshlq_n_s32(vreinterpretq_s32_f32(rounded), 23));
  return vdivq_f32(k.one, vfmaq_f32(k.one, p, scale));
}

}  // namespace ns_qim::runtime::xnnpack
