#include "runtime/xnnpack/sigmoid_rows.h"

#include <arm_neon.h>

#include <algorithm>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

}  // namespace

void SigmoidRows(const float* input, float* output, int64_t count) {
  const LogisticConstants k;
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
