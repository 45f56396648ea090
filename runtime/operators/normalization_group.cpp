// GroupNormalization, whose statistics are those of each group of channels in each item, and
// LpNormalization, which divides each vector along an axis by its L1 or L2 norm.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/normalization.h"

namespace ns_qim::runtime {
namespace {

// Each item's channels form `groups` runs of `groupChannels * inner` values. Before opset 21 the
// scale and bias hold one value per group, from then on one per channel.
class GroupNormalizationStep final : public Step {
 public:
  GroupNormalizationStep(int64_t items, int64_t groups, int64_t groupChannels, int64_t inner,
                         bool perChannel, float epsilon)
      : items_(items),
        groups_(groups),
        groupChannels_(groupChannels),
        inner_(inner),
        perChannel_(perChannel),
        epsilon_(epsilon) {}

  // x and y advance together through items, groups and channels and are never reset, so the loops
  // must visit every channel in memory order.
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* scale = inputs[1].Data<const float>();
    const float* bias = inputs[2].Data<const float>();
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t n = 0; n < items_; ++n) {
      for (int64_t g = 0; g < groups_; ++g) {
        // Taken while x still points at the group's first value, before the channel loop moves it.
        // With 6 channels in 2 groups and `inner` 4, each call covers 3 * 4 = 12 values.
        const Moments moments = MomentsOf(x, groupChannels_ * inner_);
        // A group of equal values has zero variance, and a positive epsilon keeps the divisor
        // above zero. The reciprocal stays in double until it is multiplied by the scale.
        const double inverse = 1 / std::sqrt(moments.variance + static_cast<double>(epsilon_));
        const auto mean = static_cast<float>(moments.mean);
        for (int64_t c = 0; c < groupChannels_; ++c, x += inner_, y += inner_) {
          // With 2 groups of 3 channels, the channel at g = 1, c = 1 reads parameter 1 * 3 + 1 = 4
          // when there is one per channel, and parameter 1 when there is one per group.
          const int64_t parameter = perChannel_ ? g * groupChannels_ + c : g;
          const auto factor = static_cast<float>(inverse * scale[parameter]);
          const float add = bias[parameter];
          for (int64_t i = 0; i < inner_; ++i) y[i] = (x[i] - mean) * factor + add;
        }
      }
    }
  }

 private:
  int64_t items_, groups_, groupChannels_, inner_;
  bool perChannel_;
  float epsilon_;
};

std::unique_ptr<Step> PrepareGroupNormalization(PrepareContext& context) {
  if (context.InputCount() != 3) PrepareContext::Refuse("three operands are needed");
  const ValueInfo& x = ChannelledInput(context);
  // Int would fall back to 1 and quietly treat all channels as one group, so the attribute's
  // presence is tested first.
  if (!context.FindAttribute("num_groups")) {
    PrepareContext::Refuse("attribute 'num_groups' is missing");
  }
  const int64_t groups = context.Int("num_groups", 1);
  const int64_t channels = x.shape[1];
  // The lower bound is tested first, so the remainder is never taken by zero. Exact division also
  // lets `channels / groups` below cover every channel.
  if (groups < 1 || channels % groups != 0) {
    PrepareContext::Refuse("num_groups " + std::to_string(groups) + " does not divide " +
                           std::to_string(channels) + " channels");
  }
  const int64_t stash = context.Int("stash_type", 1);
  if (stash != 1 && stash != 11) {  // Statistics are in double whatever it asks.
    PrepareContext::Refuse("stash_type " + std::to_string(stash) + " is not supported");
  }
  // The same flag sizes the operands in the checks and picks the index in Run, so the two have to
  // agree for the index to stay in range.
  const bool perChannel = context.Opset() >= 21;
  CheckParameter(context, 1, "scale", perChannel ? channels : groups);
  CheckParameter(context, 2, "bias", perChannel ? channels : groups);
  // Splitting at axis 1 makes `outer` the number of items and `inner` the number of values in one
  // channel of one item.
  const AxisSplit split = SplitShape(x.shape, 1, 2);
  context.SetOutput(0, x.type, x.shape);
  context.AddWork(5 * ElementCount(x.shape));
  return std::make_unique<GroupNormalizationStep>(split.outer, groups, channels / groups,
                                                  split.inner, perChannel,
                                                  context.Float("epsilon", 1e-5f));
}

// A zero vector divides by a zero norm, as the standard's definition does.
template <int kP>
class LpNormalizationStep final : public Step {
 public:
  // The norm is a template argument, so the tests of kP inside the loops are settled at compile
  // time.
  explicit LpNormalizationStep(AxisSplit split) : split_(split) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    const int64_t extent = split_.extent;
    const int64_t inner = split_.inner;
    for (int64_t o = 0; o < split_.outer; ++o, x += extent * inner, y += extent * inner) {
      // Each i picks one vector, whose values lie `inner` apart. For shape [2, 3] and axis 0,
      // `inner` is 3 and the vectors are at offsets 0 and 3, 1 and 4, 2 and 5.
      for (int64_t i = 0; i < inner; ++i) {
        double sum = 0;
        for (int64_t k = 0; k < extent; ++k) {
          // Widened before squaring: the square of a large float would overflow a float but fits
          // in a double.
          const double v = x[k * inner + i];
          sum += kP == 1 ? std::fabs(v) : v * v;
        }
        // The vector 3, 4 has norm 7 for p = 1 and norm 5 for p = 2, which gives 0.6 and 0.8.
        const double norm = kP == 1 ? sum : std::sqrt(sum);
        for (int64_t k = 0; k < extent; ++k) {
          y[k * inner + i] = static_cast<float>(x[k * inner + i] / norm);
        }
      }
    }
  }

 private:
  AxisSplit split_;
};

// Checks the type itself instead of calling ChannelledInput, because a vector of rank 1 is
// accepted here.
std::unique_ptr<Step> PrepareLpNormalization(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) {
    PrepareContext::Refuse(std::string("elements of type ") + TypeName(x.type) +
                           " are not supported");
  }
  if (x.shape.empty()) PrepareContext::Refuse("a scalar has no axis to normalise");
  const auto rank = static_cast<int64_t>(x.shape.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", -1), rank));
  const int64_t p = context.Int("p", 2);
  if (p != 1 && p != 2) PrepareContext::Refuse("p " + std::to_string(p) + " is not supported");
  // The range holds the one axis, so `extent` is the length of the vectors to normalise.
  const AxisSplit split = SplitShape(x.shape, axis, axis + 1);
  context.SetOutput(0, x.type, x.shape);
  context.AddWork(3 * ElementCount(x.shape));
  // Turns the run-time p into the template argument; the check above leaves only 1 and 2.
  if (p == 1) return std::make_unique<LpNormalizationStep<1>>(split);
  return std::make_unique<LpNormalizationStep<2>>(split);
}

// Stands after the prepare functions because they are local to this file and have no earlier
// declaration.
constexpr OperatorEntry kOperators[] = {
    {"GroupNormalization", PrepareGroupNormalization, 18},
    {"LpNormalization", PrepareLpNormalization, 1},
};

}  // namespace

std::span<const OperatorEntry> GroupNormalizationOperators() { return kOperators; }

}  // namespace ns_qim::runtime
