// BatchNormalization that no convolution before it could take in, as where it follows a Concat or
// opens a pre-activation block: a loop of our own over channels-last values, so that it sits in
// a chain of library steps without a transpose on either side.
#include "runtime/dnnl/channel_normalization.h"

#include <cmath>

#include "runtime/dnnl/claims.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

// Holds its own folded copy of the parameters and runs them over the whole tensor, all channels at
// once.
class NormalizationStep final : public Step {
 public:
  explicit NormalizationStep(ChannelNormalization normalization)
      : normalization(std::move(normalization)) {}

  // On true, the Relu's work is done by this step's own loop, through the clamp. The operand index
  // doesn't matter, as a Relu has a single input.
  bool Absorb(PrepareContext& next, size_t /*operand*/) override {
    return normalization.AbsorbRelu(next);
  }

  // Scale, bias, mean and variance were folded into the parameters when the node was claimed, so a
  // run needs x alone.
  bool ReadsAtRun(size_t input) const override { return input == 0; }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const int64_t channels = normalization.channels;
    // Pixels lie densely here, so both strides equal the channel count. The division is sound
    // because NormalizationOf refuses fewer than one channel.
    NormalizeChannelsLast(normalization.Rows(0, channels), inputs[0].Data<float>(), channels,
                          outputs[0].Data<float>(), channels, outputs[0].Count() / channels);
  }

 private:
  ChannelNormalization normalization;
};

}  // namespace

// The parameters are three runs of `channels` floats: mean, factor, bias. The runs are a full
// `channels` apart whatever the count: of 64 channels, Rows(16, 8) starts at 16, 80 and 144. The
// pointers lead into this object's vector and last only as long as its storage.
ChannelNormalizationRows ChannelNormalization::Rows(int64_t first, int64_t count) const {
  const float* mean = parameters.data() + first;
  return {mean, mean + channels, mean + 2 * channels, count, clampAtZero};
}

bool ChannelNormalization::AbsorbRelu(const PrepareContext& next) {
  if (clampAtZero || next.OpType() != "Relu" || next.OutputCount() != 1) return false;
  clampAtZero = true;
  return true;
}

// The plain operator has checked the operands' types and counts and refused training.
std::optional<ChannelNormalization> NormalizationOf(const PrepareContext& node) {
  if (node.OpType() != "BatchNormalization" || node.InputCount() != 5 || node.OutputCount() != 1) {
    return std::nullopt;
  }
  const ValueInfo& x = node.Input(0);
  // Channels are read from axis 1, since the shape is in the graph's order even though the values
  // will lie channels last.
  if (x.type != DataType::FLOAT || x.shape.size() < 3 || node.Int("spatial", 1) == 0 ||
      x.shape[1] < 1 || ElementCount(x.shape) == 0) {
    return std::nullopt;
  }
  ChannelNormalization normalization;
  const int64_t channels = normalization.channels = x.shape[1];
  const Tensor* operands[4];
  // Takes scale, bias, mean and variance in input order. Each must be a constant now, as its
  // values are folded here and not read again.
  for (size_t k = 0; k < 4; ++k) {
    operands[k] = node.Input(k + 1).constant;
    if (!operands[k] || operands[k]->type != DataType::FLOAT || operands[k]->Count() != channels) {
      return std::nullopt;
    }
  }
  const float* scale = operands[0]->Data<float>();
  const float* bias = operands[1]->Data<float>();
  const float* mean = operands[2]->Data<float>();
  const float* variance = operands[3]->Data<float>();
  const double epsilon = node.Float("epsilon", 1e-5f);
  normalization.parameters.resize(3 * static_cast<size_t>(channels));
  float* values = normalization.parameters.data();
  for (int64_t c = 0; c < channels; ++c) {
    values[c] = mean[c];
    // Worked out in double and rounded once. With scale 2, variance 4 and a negligible epsilon the
    // factor is 1; with mean 3 and bias 0.5, x = 5 then gives 2.5.
    values[channels + c] =
        static_cast<float>(scale[c] / std::sqrt(static_cast<double>(variance[c]) + epsilon));
    values[2 * channels + c] = bias[c];
  }
  return normalization;
}

void NormalizeChannelsLast(const ChannelNormalizationRows& rows, const float* x, int64_t xStride,
                           float* y, int64_t yStride, int64_t pixels) {
  if (HasChannelLoops()) {
    ChannelsLastNormalization(rows, x, xStride, y, yStride, pixels);
    return;
  }
  for (int64_t p = 0; p < pixels; ++p, x += xStride, y += yStride) {
    for (int64_t c = 0; c < rows.channels; ++c) {
      const float v = (x[c] - rows.mean[c]) * rows.factor[c] + rows.bias[c];
      // A NaN compares false and so stays, as it does in the vector loop.
      y[c] = rows.clampAtZero && v < 0.0f ? 0.0f : v;
    }
  }
}

std::unique_ptr<Step> ClaimBatchNormalization(PrepareContext& context) {
  std::optional<ChannelNormalization> normalization = NormalizationOf(context);
  if (!normalization) return nullptr;
  // Must come before the move below, which takes the vector away. Three floats per channel make
  // 768 bytes for 64 channels.
  context.HoldBytes(static_cast<int64_t>(normalization->parameters.size() * sizeof(float)));
  // Run walks both tensors as rows of channels, so it depends on both layouts being set here.
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<NormalizationStep>(std::move(*normalization));
}

}  // namespace ns_qim::runtime
