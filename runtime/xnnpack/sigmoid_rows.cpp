#include "runtime/xnnpack/sigmoid_rows.h"

#include <arm_neon.h>

#include <algorithm>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

// The bounds keep 2^n of exp(-x) = 2^n * exp(r) a normal float for every n that rounding gives.
constexpr float kLowest = -88.0f, kHighest = 87.3f;
// 1.5 * 2^23 rounds a float to an integer as it is added, and the 127 in its lowest bits is the
// exponent bias: shifted left by the mantissa's 23 bits, the sum's bits are the float 2^n.
constexpr float kRounding = 12583039.0f;
constexpr float kLog2e = 1.44269504f, kLn2 = 0.693147181f;

struct Constants {
  float32x4_t lowest, highest, rounding, minusLog2e, ln2, one;
};

// 1 / (1 + exp(-x)), with exp(-x) = 2^n * exp(-q) for n = round(-x log2 e) and q = x + n ln 2,
// |q| <= ln 2 / 2, where a Taylor polynomial of the fifth degree errs by less than 3e-6.
// Dividing costs one instruction, fewer than refining a reciprocal estimate.
[[gnu::always_inline]] inline float32x4_t Logistic(float32x4_t x, const Constants& k) {
  x = vminq_f32(vmaxq_f32(x, k.lowest), k.highest);
  const float32x4_t rounded = vfmaq_f32(k.rounding, x, k.minusLog2e);
  const float32x4_t n = vsubq_f32(rounded, k.rounding);
  const float32x4_t q = vfmaq_f32(x, n, k.ln2);
  float32x4_t p = vdupq_n_f32(-1.0f / 120);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 24), p, q);
  p = vfmaq_f32(vdupq_n_f32(-1.0f / 6), p, q);
  p = vfmaq_f32(vdupq_n_f32(0.5f), p, q);
  p = vfmaq_f32(vdupq_n_f32(-1.0f), p, q);
  p = vfmaq_f32(k.one, p, q);
  const float32x4_t scale = vreinterpretq_f32_s32(vshlq_n_s32(vreinterpretq_s32_f32(rounded), 23));
  return vdivq_f32(k.one, vfmaq_f32(k.one, p, scale));
}

}  // namespace

void SigmoidRows(const float* input, float* output, int64_t count) {
  const Constants k{vdupq_n_f32(kLowest), vdupq_n_f32(kHighest), vdupq_n_f32(kRounding),
                    vdupq_n_f32(-kLog2e), vdupq_n_f32(kLn2),     vdupq_n_f32(1.0f)};
  int64_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const float32x4_t first = vld1q_f32(input + i), second = vld1q_f32(input + i + kLanes);
    vst1q_f32(output + i, Logistic(first, k));
    vst1q_f32(output + i + kLanes, Logistic(second, k));
  }
  for (; i + kLanes <= count; i += kLanes) vst1q_f32(output + i, Logistic(vld1q_f32(input + i), k));
  if (i == count) return;
  // The last few go through a vector of their own, so that nothing is read past the input.
  float last[kLanes] = {};
  std::copy(input + i, input + count, last);
  vst1q_f32(last, Logistic(vld1q_f32(last), k));
  std::copy(last, last + (count - i), output + i);
}

}  // namespace ns_qim::runtime::xnnpack
