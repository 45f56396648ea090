#include "runtime/xnnpack/channel_means.h"

#include <arm_neon.h>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;
// Sixteen channels are one load of four registers, and their sums stay in registers.
constexpr int64_t kBlock = 4 * kLanes;

void Block(const float* input, int64_t pixels, int64_t channels, float scale, float* output) {
  float32x4x4_t sums = {vdupq_n_f32(0), vdupq_n_f32(0), vdupq_n_f32(0), vdupq_n_f32(0)};
  for (int64_t p = 0; p < pixels; ++p, input += channels) {
    const float32x4x4_t values = vld1q_f32_x4(input);
    for (int v = 0; v < 4; ++v) sums.val[v] = vaddq_f32(sums.val[v], values.val[v]);
  }
  for (int v = 0; v < 4; ++v) sums.val[v] = vmulq_n_f32(sums.val[v], scale);
  vst1q_f32_x4(output, sums);
}

void Vector(const float* input, int64_t pixels, int64_t channels, float scale, float* output) {
  float32x4_t sum = vdupq_n_f32(0);
  for (int64_t p = 0; p < pixels; ++p, input += channels) sum = vaddq_f32(sum, vld1q_f32(input));
  vst1q_f32(output, vmulq_n_f32(sum, scale));
}

// Channels that do not fill a vector, as a mask's single channel.
void Scalar(const float* input, int64_t pixels, int64_t channels, float scale, float* output) {
  float sum = 0;
  for (int64_t p = 0; p < pixels; ++p, input += channels) sum += *input;
  *output = sum * scale;
}

}  // namespace

void ChannelMeans(const float* input, int64_t pixels, int64_t channels, float* output) {
  const float scale = 1.0f / static_cast<float>(pixels);
  int64_t c = 0;
  for (; c + kBlock <= channels; c += kBlock) Block(input + c, pixels, channels, scale, output + c);
  for (; c + kLanes <= channels; c += kLanes)
    Vector(input + c, pixels, channels, scale, output + c);
  for (; c < channels; ++c) Scalar(input + c, pixels, channels, scale, output + c);
}

}  // namespace ns_qim::runtime::xnnpack
