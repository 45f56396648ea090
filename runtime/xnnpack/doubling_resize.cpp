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

// The four lanes of channels at `column` of a row blended 3/4 `near`, 1/4 `far`.
float32x4_t Blend(const float* near, const float* far, int64_t at) {
  return vfmaq_n_f32(vmulq_n_f32(vld1q_f32(near + at), 0.75f), vld1q_f32(far + at), 0.25f);
}

// One output row from its nearer and farther input rows, for channels [from, from + 4).
// Columns at the ends take their outer neighbour from themselves.
void VectorColumns(const float* near, const float* far, int64_t width, int64_t channels,
                   int64_t from, float* output) {
  float32x4_t previous = Blend(near, far, from);
  float32x4_t current = previous;
  for (int64_t x = 0; x < width; ++x) {
    const float32x4_t next = x + 1 < width ? Blend(near, far, (x + 1) * channels + from) : current;
    const float32x4_t quarter = vmulq_n_f32(current, 0.75f);
    vst1q_f32(output + (2 * x) * channels + from, vfmaq_n_f32(quarter, previous, 0.25f));
    vst1q_f32(output + (2 * x + 1) * channels + from, vfmaq_n_f32(quarter, next, 0.25f));
    previous = current;
    current = next;
  }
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
      for (int64_t y = 0; y < 2 * height; ++y) {
        // Output row 2i + 1 lies past input row i, toward i + 1; row 2i before it.
        const int64_t near = y / 2;
        const int64_t far = std::clamp<int64_t>(y % 2 ? near + 1 : near - 1, 0, height - 1);
        const float* nearRow = plane + near * inputRow;
        const float* farRow = plane + far * inputRow;
        float* row = result + y * outputRow;
        for (int64_t c = 0; c < vectorChannels; c += kLanes) {
          VectorColumns(nearRow, farRow, width, channels, c, row);
        }
        ScalarColumns(nearRow, farRow, width, channels, vectorChannels, row);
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
      output[2] != 2 * input[2] || output[3] != 2 * input[3]) {
    return nullptr;
  }
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<DoublingResizeStep>(input[0], input[1], input[2], input[3]);
}

}  // namespace ns_qim::runtime::xnnpack
