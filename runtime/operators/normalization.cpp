// BatchNormalization for inference, with the statistics that the graph holds, and the table of
// the normalisations.
#include "runtime/operators/normalization.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/structural.h"

namespace ns_qim::runtime {
namespace {

// y = (x - mean) * scale / sqrt(variance + epsilon) + bias, for each of `channels` groups of
// `inner` consecutive values, in each of `outer` blocks. The mean is subtracted first so that
// an output much smaller than its input keeps its precision.
class BatchNormalizationStep final : public Step {
 public:
  BatchNormalizationStep(AxisSplit split, float epsilon) : split_(split), epsilon_(epsilon) {}

  // Room for three rows of `extent` floats, the mean, the factor and the bias, in the order in
  // which Run lays them out. For 64 channels that is 3 * 64 * 4 = 768 bytes.
  static size_t ScratchBytes(AxisSplit split) {
    return 3 * static_cast<size_t>(split.extent) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t channels = split_.extent;
    const int64_t inner = split_.inner;
    // The three rows lie end to end in the scratch, so a fourth row or a wider type must also
    // change ScratchBytes.
    float* mean = reinterpret_cast<float*>(scratch.data());
    float* factor = mean + channels;
    float* bias = factor + channels;
    const float* scale = inputs[1].Data<const float>();
    const float* b = inputs[2].Data<const float>();
    const float* m = inputs[3].Data<const float>();
    const float* variance = inputs[4].Data<const float>();
    for (int64_t c = 0; c < channels; ++c) {
      mean[c] = m[c];
      // The square root and the division are done once per channel, in double, and rounded to
      // float once. The loops below are then left with a subtraction, a multiplication and an
      // addition per value. With scale 6, variance 4 and a negligible epsilon the factor is 3.
      factor[c] = static_cast<float>(
          scale[c] / std::sqrt(static_cast<double>(variance[c]) + static_cast<double>(epsilon_)));
      bias[c] = b[c];
    }
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t o = 0; o < split_.outer; ++o) {
      // With one value per channel, a single loop across the channels replaces `channels` loops of
      // length one. The pointers are moved by hand here because `continue` skips the loop that
      // would advance them.
      if (inner == 1) {
        for (int64_t c = 0; c < channels; ++c) y[c] = (x[c] - mean[c]) * factor[c] + bias[c];
        x += channels;
        y += channels;
        continue;
      }
      // Each channel moves x and y on by `inner`, so after the last one they stand at the start of
      // the next outer block.
      for (int64_t c = 0; c < channels; ++c, x += inner, y += inner) {
        const float shift = mean[c];
        const float f = factor[c];
        const float add = bias[c];
        for (int64_t i = 0; i < inner; ++i) y[i] = (x[i] - shift) * f + add;
      }
    }
  }

 private:
  AxisSplit split_;
  float epsilon_;
};

// The prepare functions are declared in the header, so the table can stand before their
// definitions, some of which are in other files. The group, Lp, LRN and mean-variance operators
// have tables of their own.
constexpr OperatorEntry kOperators[] = {
    {"BatchNormalization", PrepareBatchNormalization, 7},
    {"InstanceNormalization", PrepareInstanceNormalization, 6},
    {"LayerNormalization", PrepareLayerNormalization, 17},
    OperatorEntry{"SumLayerNormalization", PrepareSumLayerNormalization, structural::kRuleOpset,
                  structural::kRuleOpset},
};

}  // namespace

// Callers read shape[1] and split at axis 1 without a check of their own, relying on the rank test
// here. The result refers to the context's own entry.
const ValueInfo& ChannelledInput(const PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) {
    PrepareContext::Refuse(std::string("elements of type ") + TypeName(x.type) +
                           " are not supported");
  }
  if (x.shape.size() < 2) {
    PrepareContext::Refuse("an input of shape " + ShapeText(x.shape) + " has no channel dimension");
  }
  return x;
}

// Only the number of values is compared, not the shape: for a count of 8, both [8] and [1, 8]
// pass.
void CheckParameter(const PrepareContext& context, size_t index, const char* name, int64_t count) {
  const ValueInfo& info = context.Input(index);
  if (info.type != DataType::FLOAT || ElementCount(info.shape) != count) {
    PrepareContext::Refuse(std::string(name) + " of " + TypeName(info.type) + " " +
                           ShapeText(info.shape) + " is not supported; " + std::to_string(count) +
                           " FLOAT values are needed");
  }
}

Moments MomentsOf(const float* x, int64_t count) {
  // Returns before the divisions by `count`, which would otherwise be zero by zero.
  if (count == 0) return {};
  Moments moments;
  moments.mean = SumOf(x, count) / static_cast<double>(count);
  double lane[4] = {};
  int64_t i = 0;
  // Squared deviations go to four independent sums, and what is left over goes to the first. For
  // 1, 2, 3, 4, 5 the mean is 3, the lanes get 4, 1, 0, 1, the last value adds 4 to lane 0, and
  // the variance is 10 / 5 = 2.
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double d = x[i + k] - moments.mean;
      lane[k] += d * d;
    }
  }
  for (; i < count; ++i) {
    const double d = x[i] - moments.mean;
    lane[0] += d * d;
  }
  moments.variance = ((lane[0] + lane[1]) + (lane[2] + lane[3])) / static_cast<double>(count);
  return moments;
}

// The statistics are the graph's; computing them from the batch is training, which is refused.
// A graph that still says spatial=0, as opset 7 allowed, has statistics per channel and position.
std::unique_ptr<Step> PrepareBatchNormalization(PrepareContext& context) {
  if (context.OutputCount() > 1) {
    PrepareContext::Refuse("the training outputs (running mean and variance) are not supported");
  }
  if (context.Int("training_mode", 0) != 0) {
    PrepareContext::Refuse("training_mode=1 is not supported");
  }
  // Run reads operands 1 to 4 unconditionally, so the count has to be exact.
  if (context.InputCount() != 5) PrepareContext::Refuse("five operands are needed");
  const ValueInfo& x = ChannelledInput(context);
  const bool spatial = context.Int("spatial", 1) != 0;
  // For shape [2, 3, 4, 5] the spatial split has 3 channels of 20 consecutive values; with
  // spatial=0 the extent is 3 * 4 * 5 = 60 and `inner` is 1, which takes the short path in Run.
  const AxisSplit split = SplitShape(x.shape, 1, spatial ? 2 : x.shape.size());
  static constexpr const char* kNames[] = {"scale", "bias", "mean", "variance"};
  for (size_t k = 1; k < 5; ++k) CheckParameter(context, k, kNames[k - 1], split.extent);
  context.SetOutput(0, x.type, x.shape);
  // The size comes from the same split that the step is given, which keeps Run's three rows inside
  // the scratch.
  context.RequestScratch(BatchNormalizationStep::ScratchBytes(split));
  context.AddWork(2 * ElementCount(x.shape));
  return std::make_unique<BatchNormalizationStep>(split, context.Float("epsilon", 1e-5f));
}

std::span<const OperatorEntry> NormalizationOperators() { return kOperators; }

}  // namespace ns_qim::runtime
