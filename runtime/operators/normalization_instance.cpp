// InstanceNormalization: each channel of each item is normalised by its own statistics.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/normalization.h"

namespace ns_qim::runtime {
namespace {

// The factor depends on the input's values, so it is worked out inside the loop for each item and
// channel, and no scratch is needed.
class InstanceNormalizationStep final : public Step {
 public:
  InstanceNormalizationStep(AxisSplit split, float epsilon) : split_(split), epsilon_(epsilon) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const float* scale = inputs[1].Data<const float>();
    const float* bias = inputs[2].Data<const float>();
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    const int64_t inner = split_.inner;
    for (int64_t o = 0; o < split_.outer; ++o) {
      for (int64_t c = 0; c < split_.extent; ++c, x += inner, y += inner) {
        // The statistics are complete before the channel's first result is written. For values 1
        // and 3 the mean is 2 and the variance 1; with scale 2, bias 5 and a negligible epsilon
        // the results are 3 and 7.
        const Moments moments = MomentsOf(x, inner);
        const float mean = static_cast<float>(moments.mean);
        const float factor = static_cast<float>(
            scale[c] / std::sqrt(moments.variance + static_cast<double>(epsilon_)));
        const float add = bias[c];
        for (int64_t i = 0; i < inner; ++i) y[i] = (x[i] - mean) * factor + add;
      }
    }
  }

 private:
  AxisSplit split_;
  float epsilon_;
};

}  // namespace

std::unique_ptr<Step> PrepareInstanceNormalization(PrepareContext& context) {
  if (context.InputCount() != 3) PrepareContext::Refuse("three operands are needed");
  const ValueInfo& x = ChannelledInput(context);
  // Shape [2, 3, 4, 5] gives 2 items of 3 channels with 20 values each. At rank 2 a channel has a
  // single value, which equals its mean, so a finite input yields just the bias.
  const AxisSplit split = SplitShape(x.shape, 1, 2);
  CheckParameter(context, 1, "scale", split.extent);
  CheckParameter(context, 2, "bias", split.extent);
  context.SetOutput(0, x.type, x.shape);
  context.AddWork(4 * ElementCount(x.shape));
  return std::make_unique<InstanceNormalizationStep>(split, context.Float("epsilon", 1e-5f));
}

}  // namespace ns_qim::runtime
