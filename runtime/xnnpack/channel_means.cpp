#include "runtime/xnnpack/channel_means.h"

#include <arm_neon.h>

#include <algorithm>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;
// Up to eight vectors of sums stay in registers through a pass over the pixels.
constexpr int kMostVectors = 8;

// The means of `kVectors` vectors of channels. Pixels go in pairs, which halves the walk's
// counting and branches for each add.
template <int kVectors>
void Pass(const float* input, int64_t pixels, int64_t channels, float scale, float* output) {
  float32x4_t sums[kVectors];
  for (int v = 0; v < kVectors; ++v) sums[v] = vdupq_n_f32(0);
  int64_t p = 0;
  for (; p + 2 <= pixels; p += 2, input += 2 * channels) {
    for (int v = 0; v < kVectors; ++v) {
      sums[v] = vaddq_f32(sums[v], vld1q_f32(input + v * kLanes));
      sums[v] = vaddq_f32(sums[v], vld1q_f32(input + channels + v * kLanes));
    }
  }
  if (p < pixels) {
    for (int v = 0; v < kVectors; ++v) sums[v] = vaddq_f32(sums[v], vld1q_f32(input + v * kLanes));
  }
  for (int v = 0; v < kVectors; ++v) vst1q_f32(output + v * kLanes, vmulq_n_f32(sums[v], scale));
}

using PassFunction = void (*)(const float*, int64_t, int64_t, float, float*);
constexpr PassFunction kPasses[kMostVectors] = {Pass<1>, Pass<2>, Pass<3>, Pass<4>,
                                                Pass<5>, Pass<6>, Pass<7>, Pass<8>};

// Channels that do not fill a vector, as a mask's single channel.
void Scalar(const float* input, int64_t pixels, int64_t channels, float scale, float* output) {
  float sum = 0;
  for (int64_t p = 0; p < pixels; ++p, input += channels) sum += *input;
  *output = sum * scale;
}

}  // namespace

void ChannelMeans(const float* input, int64_t pixels, int64_t channels, float* output) {
  const float scale = 1.0f / static_cast<float>(pixels);
  const int64_t vectors = channels / kLanes;
  for (int64_t v = 0; v < vectors; v += kMostVectors) {
    const int64_t count = std::min<int64_t>(kMostVectors, vectors - v);
    kPasses[count - 1](input + v * kLanes, pixels, channels, scale, output + v * kLanes);
  }
  for (int64_t c = vectors * kLanes; c < channels; ++c) {
    Scalar(input + c, pixels, channels, scale, output + c);
  }
}

}  // namespace ns_qim::runtime::xnnpack
