// BatchNormalization that no convolution before it could take in, as where it follows a Concat or
// opens a pre-activation block: a loop of our own over channels-last values, so that it sits in
// a chain of library steps without a transpose on either side. A Relu after it is applied in the
// same pass.
#include <cmath>
#include <vector>

#include "runtime/dnnl/channel_loops.h"
#include "runtime/dnnl/claims.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

class ChannelNormalization final : public Step {
 public:
  ChannelNormalization(std::vector<float> parameters, int64_t channels)
      : parameters(std::move(parameters)), channels(channels) {}

  bool Absorb(PrepareContext& next, size_t /*operand*/) override {
    if (clampAtZero || next.OpType() != "Relu" || next.OutputCount() != 1) return false;
    clampAtZero = true;
    return true;
  }

  bool ReadsAtRun(size_t input) const override { return input == 0; }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    const int64_t pixels = outputs[0].Count() / channels;
    const float* mean = parameters.data();
    const float* factor = mean + channels;
    const float* bias = factor + channels;
    if (HasChannelLoops()) {
      ChannelsLastNormalization(x, mean, factor, bias, y, pixels, channels, clampAtZero);
      return;
    }
    // The plain operator's order of rounding: the mean subtracted, then scaled, then shifted.
    for (int64_t p = 0; p < pixels; ++p, x += channels, y += channels) {
      for (int64_t c = 0; c < channels; ++c) {
        const float v = (x[c] - mean[c]) * factor[c] + bias[c];
        y[c] = clampAtZero && v < 0.0f ? 0.0f : v;
      }
    }
  }

 private:
  std::vector<float> parameters;  // Means, then factors, then biases; one per channel each.
  int64_t channels;
  bool clampAtZero = false;
};

}  // namespace

// The plain operator has checked the operands' types and counts and refused training; this takes
// only constant statistics per channel of an image, whose factors it computes once.
std::unique_ptr<Step> ClaimBatchNormalization(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT || x.shape.size() < 3 || context.Int("spatial", 1) == 0 ||
      context.OutputCount() != 1 || x.shape[1] < 1 || ElementCount(x.shape) == 0) {
    return nullptr;
  }
  const int64_t channels = x.shape[1];
  const Tensor* operands[4];
  for (size_t k = 0; k < 4; ++k) {
    operands[k] = context.Input(k + 1).constant;
    if (!operands[k] || operands[k]->type != DataType::FLOAT || operands[k]->Count() != channels) {
      return nullptr;
    }
  }
  const float* scale = operands[0]->Data<float>();
  const float* bias = operands[1]->Data<float>();
  const float* mean = operands[2]->Data<float>();
  const float* variance = operands[3]->Data<float>();
  const double epsilon = context.Float("epsilon", 1e-5f);
  std::vector<float> parameters(3 * static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    parameters[c] = mean[c];
    // As the plain operator computes its factor, so that both give the same values.
    parameters[channels + c] =
        static_cast<float>(scale[c] / std::sqrt(static_cast<double>(variance[c]) + epsilon));
    parameters[2 * channels + c] = bias[c];
  }
  context.HoldBytes(static_cast<int64_t>(parameters.size() * sizeof(float)));
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<ChannelNormalization>(std::move(parameters), channels);
}

}  // namespace ns_qim::runtime
