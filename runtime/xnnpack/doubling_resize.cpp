// Bilinear resizing to twice the height and width with half-pixel centres, channels last, as
// decoders enlarge their maps. Each output pixel then lies a quarter of a pixel from an input
// pixel on each axis, so its weights are 3/4 and 1/4 on each, the outer neighbour clamped at
// the edge. The blend is separable: each output row pair blends two input rows once, and the
// blended row gives both output columns of each input column.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <span>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

// The two output columns of an input column, from its blended value and its neighbours'.
[[gnu::always_inline]] inline void StoreColumns(float32x4_t previous, float32x4_t current,
                                                float32x4_t next, float* left, int64_t channels) {
  const float32x4_t quarter = vmulq_n_f32(current, 0.75f);
  vst1q_f32(left, vfmaq_n_f32(quarter, previous, 0.25f));
  vst1q_f32(left + channels, vfmaq_n_f32(quarter, next, 0.25f));
}

// Output rows 2i and 2i + 1 from input row i and the rows above and below it, for channels
// [from, from + 4). Both blend 3/4 of row i, computed once for the two; columns at the ends take
// their outer neighbour from themselves.
void VectorColumns(const float* above, const float* middle, const float* below, int64_t width,
                   int64_t channels, int64_t from, float* upper, float* lower) {
  const auto blend = [&](int64_t at, float32x4_t& up, float32x4_t& down) {
    const float32x4_t near = vmulq_n_f32(vld1q_f32(middle + at), 0.75f);
    up = vfmaq_n_f32(near, vld1q_f32(above + at), 0.25f);
    down = vfmaq_n_f32(near, vld1q_f32(below + at), 0.25f);
  };
  float32x4_t up, down;
  blend(from, up, down);
  float32x4_t upPrevious = up, downPrevious = down;
  for (int64_t x = 0; x + 1 < width; ++x) {
    float32x4_t upNext, downNext;
    blend((x + 1) * channels + from, upNext, downNext);
    const int64_t at = 2 * x * channels + from;
    StoreColumns(upPrevious, up, upNext, upper + at, channels);
    StoreColumns(downPrevious, down, downNext, lower + at, channels);
    upPrevious = up;
    downPrevious = down;
    up = upNext;
    down = downNext;
  }
  const int64_t at = 2 * (width - 1) * channels + from;
  StoreColumns(upPrevious, up, up, upper + at, channels);
  StoreColumns(downPrevious, down, down, lower + at, channels);
}

// Sixteen channels [from, from + 16) of one output row from its nearer and farther input rows,
// each pixel's four vectors loaded and stored in one instruction. The arithmetic is that of
// VectorColumns, lane for lane.
struct Four {
  float32x4_t v[4];
};

[[gnu::always_inline]] inline Four BlendFour(const float* near, const float* far, int64_t at) {
  const float32x4x4_t n = vld1q_f32_x4(near + at), f = vld1q_f32_x4(far + at);
  Four blended;
  for (int k = 0; k < 4; ++k) {
    blended.v[k] = vfmaq_n_f32(vmulq_n_f32(n.val[k], 0.75f), f.val[k], 0.25f);
  }
  return blended;
}

[[gnu::always_inline]] inline void StoreFour(const Four& previous, const Four& current,
                                             const Four& next, float* left, int64_t channels) {
  float32x4x4_t first, second;
  for (int k = 0; k < 4; ++k) {
    const float32x4_t quarter = vmulq_n_f32(current.v[k], 0.75f);
    first.val[k] = vfmaq_n_f32(quarter, previous.v[k], 0.25f);
    second.val[k] = vfmaq_n_f32(quarter, next.v[k], 0.25f);
  }
  vst1q_f32_x4(left, first);
  vst1q_f32_x4(left + channels, second);
}

void SixteenColumns(const float* near, const float* far, int64_t width, int64_t channels,
                    int64_t from, float* output) {
  Four current = BlendFour(near, far, from);
  Four previous = current;
  for (int64_t x = 0; x + 1 < width; ++x) {
    const Four next = BlendFour(near, far, (x + 1) * channels + from);
    StoreFour(previous, current, next, output + 2 * x * channels + from, channels);
    previous = current;
    current = next;
  }
  StoreFour(previous, current, current, output + 2 * (width - 1) * channels + from, channels);
}

// The same for channels that do not fill a vector, one at a time.
void ScalarColumns(const float* near, const float* far, int64_t width, int64_t channels,
                   int64_t from, float* output) {
  for (int64_t c = from; c < channels; ++c) {
    auto blend = [&](int64_t x) {
      return near[x * channels + c] * 0.75f + far[x * channels + c] * 0.25f;
    };
    for (int64_t x = 0; x < width; ++x) {
      const float current = blend(x) * 0.75f;
      output[2 * x * channels + c] = current + blend(std::max<int64_t>(x - 1, 0)) * 0.25f;
      output[(2 * x + 1) * channels + c] = current + blend(std::min(x + 1, width - 1)) * 0.25f;
    }
  }
}

class DoublingResizeStep final : public Step {
 public:
  DoublingResizeStep(int64_t batch, int64_t channels, int64_t height, int64_t width)
      : batch(batch), channels(channels), height(height), width(width) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const int64_t inputRow = width * channels, outputRow = 2 * inputRow;
    const int64_t vectorChannels = channels / kLanes * kLanes;
    for (int64_t n = 0; n < batch; ++n) {
      const float* plane = inputs[0].Data<const float>() + n * height * inputRow;
      float* result = outputs[0].Data<float>() + n * 2 * height * outputRow;
      for (int64_t i = 0; i < height; ++i) {
        // Output row 2i lies before input row i, toward i - 1; row 2i + 1 past it.
        const float* above = plane + std::max<int64_t>(i - 1, 0) * inputRow;
        const float* middle = plane + i * inputRow;
        const float* below = plane + std::min(i + 1, height - 1) * inputRow;
        float* upper = result + 2 * i * outputRow;
        float* lower = upper + outputRow;
        int64_t c = 0;
        for (; c + 4 * kLanes <= vectorChannels; c += 4 * kLanes) {
          SixteenColumns(middle, above, width, channels, c, upper);
          SixteenColumns(middle, below, width, channels, c, lower);
        }
        for (; c < vectorChannels; c += kLanes) {
          VectorColumns(above, middle, below, width, channels, c, upper, lower);
        }
        ScalarColumns(middle, above, width, channels, vectorChannels, upper);
        ScalarColumns(middle, below, width, channels, vectorChannels, lower);
      }
    }
  }

 private:
  int64_t batch, channels, height, width;
};

}  // namespace

std::unique_ptr<Step> ClaimDoublingResize(PrepareContext& context, const Shape& input,
                                          const Shape& output) {
  if (input.size() != 4 || output.size() != 4 || output[0] != input[0] || output[1] != input[1] ||
      output[2] != 2 * input[2] || output[3] != 2 * input[3] || input[2] < 1 || input[3] < 1) {
    return nullptr;
  }
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<DoublingResizeStep>(input[0], input[1], input[2], input[3]);
}

}  // namespace ns_qim::runtime::xnnpack
