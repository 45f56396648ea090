// LRN, which divides each value by a power of the energy of its neighbours across channels, and
// MeanVarianceNormalization, which gives each group of values zero mean and unit variance.
//
// Both are plain steps: they are handed row-major (N, C, spatial...) operands.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/normalization.h"

namespace ns_qim::runtime {
namespace {

// ---- LRN.

struct LrnParameters {
  float alpha = 0;
  float beta = 0;
  float bias = 0;
  int64_t size = 1;
};

// y = x / (bias + alpha / size * sum of x^2 over the window of channels) ^ beta, the window
// reaching (size - 1) / 2 channels below and the rest above, cut at the first and last channel.
// The sum for one channel is built in `scratch`, a row of `inner` doubles, so that each pass
// reads consecutive values.
class LrnStep final : public Step {
 public:
  LrnStep(AxisSplit split, LrnParameters parameters) : split_(split), p_(parameters) {}

  static size_t ScratchBytes(AxisSplit split) {
    return static_cast<size_t>(split.inner) * sizeof(double);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t channels = split_.extent;
    const int64_t inner = split_.inner;
    const int64_t below = (p_.size - 1) / 2;
    const int64_t above = p_.size - 1 - below;
    const double scale = static_cast<double>(p_.alpha) / static_cast<double>(p_.size);
    double* sum = reinterpret_cast<double*>(scratch.data());
    for (int64_t o = 0; o < split_.outer; ++o) {
      const float* x = inputs[0].Data<const float>() + o * channels * inner;
      float* y = outputs[0].Data<float>() + o * channels * inner;
      for (int64_t c = 0; c < channels; ++c) {
        std::fill_n(sum, inner, 0.0);
        const int64_t last = std::min(channels - 1, c + above);
        for (int64_t k = std::max<int64_t>(0, c - below); k <= last; ++k) {
          const float* row = x + k * inner;
          for (int64_t i = 0; i < inner; ++i) sum[i] += static_cast<double>(row[i]) * row[i];
        }
        const float* in = x + c * inner;
        float* out = y + c * inner;
        for (int64_t i = 0; i < inner; ++i) {
          const double base = static_cast<double>(p_.bias) + scale * sum[i];
          out[i] = static_cast<float>(in[i] / std::pow(base, static_cast<double>(p_.beta)));
        }
      }
    }
  }

 private:
  AxisSplit split_;
  LrnParameters p_;
};

std::unique_ptr<Step> PrepareLrn(PrepareContext& context) {
  const ValueInfo& x = ChannelledInput(context);
  if (!context.FindAttribute("size")) PrepareContext::Refuse("the attribute size is required");
  LrnParameters parameters{context.Float("alpha", 1e-4f), context.Float("beta", 0.75f),
                           context.Float("bias", 1.0f), context.Int("size", 1)};
  if (parameters.size < 1) {
    PrepareContext::Refuse("size " + std::to_string(parameters.size) + " is not supported");
  }
  const AxisSplit split = SplitShape(x.shape, 1, 2);
  context.SetOutput(0, x.type, x.shape);
  context.RequestScratch(LrnStep::ScratchBytes(split));
  // A multiply-add per channel of the window, which never spans more than the channels, and a
  // power, counted as a few operations.
  const int64_t window = std::min(parameters.size, split.extent);
  context.AddWork((window + 4) * ElementCount(x.shape));
  return std::make_unique<LrnStep>(split, parameters);
}

// ---- MeanVarianceNormalization.

// Added to the standard deviation, so that a constant group gives zeros and not NaN.
constexpr double kDeviationFloor = 1e-9;

// The values that share one coordinate on every axis not reduced form a group. Three walks: the
// sums of the groups, the sums of squared deviations from their means, then the results; the
// statistics are in double, in `scratch`, two per group.
class MeanVarianceStep final : public Step {
 public:
  MeanVarianceStep(const Shape& shape, const std::vector<bool>& reduced, int64_t groups)
      : groups_(groups) {
    bool flags[kMaxLoopRank] = {};
    for (size_t d = 0; d < reduced.size(); ++d) flags[d] = reduced[d];
    nest_ = ReductionNest(shape, std::span(flags, reduced.size()));
    // Every group holds the same count of values, which divides the whole exactly.
    const int64_t perGroup = groups > 0 ? ElementCount(shape) / groups : 1;
    count_ = static_cast<double>(perGroup);
  }

  static size_t ScratchBytes(int64_t groups) {
    return 2 * static_cast<size_t>(groups) * sizeof(double);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const LoopNest& nest = nest_;
    const double count = count_;
    const bool runs = nest.InnerStride(1) != 0;
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    double* mean = reinterpret_cast<double*>(scratch.data());
    double* deviation = mean + groups_;
    std::fill_n(mean, 2 * groups_, 0.0);
    Walk(nest, [&](int64_t length, const int64_t* offset) {
      const float* in = x + offset[0];
      double* group = mean + offset[1];
      if (!runs) {
        *group += SumOf(in, length);
        return;
      }
      for (int64_t i = 0; i < length; ++i) group[i] += in[i];
    });
    for (int64_t g = 0; g < groups_; ++g) mean[g] /= count;
    Walk(nest, [&](int64_t length, const int64_t* offset) {
      const float* in = x + offset[0];
      const int64_t step = runs ? 1 : 0;
      for (int64_t i = 0; i < length; ++i) {
        const double d = in[i] - mean[offset[1] + i * step];
        deviation[offset[1] + i * step] += d * d;
      }
    });
    // From here `deviation` holds the factor that divides a deviation.
    for (int64_t g = 0; g < groups_; ++g) {
      deviation[g] = 1 / (std::sqrt(deviation[g] / count) + kDeviationFloor);
    }
    Walk(nest, [&](int64_t length, const int64_t* offset) {
      const float* in = x + offset[0];
      float* out = y + offset[0];
      const int64_t step = runs ? 1 : 0;
      for (int64_t i = 0; i < length; ++i) {
        const int64_t g = offset[1] + i * step;
        out[i] = static_cast<float>((in[i] - mean[g]) * deviation[g]);
      }
    });
  }

 private:
  LoopNest nest_;
  double count_ = 1;  // Values in a group.
  int64_t groups_;
};

std::unique_ptr<Step> PrepareMeanVariance(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) {
    PrepareContext::Refuse(std::string("elements of type ") + TypeName(x.type) +
                           " are not supported");
  }
  CheckLoopRank(x.shape);
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  std::vector<bool> reduced(x.shape.size(), false);
  for (const int64_t d : PrepareContext::NormalizeAxes(context.Ints("axes", {0, 2, 3}), rank)) {
    reduced[static_cast<size_t>(d)] = true;
  }
  int64_t groups = 1;
  for (size_t d = 0; d < reduced.size(); ++d) groups *= reduced[d] ? 1 : x.shape[d];
  context.SetOutput(0, x.type, x.shape);
  context.RequestScratch(MeanVarianceStep::ScratchBytes(groups));
  context.AddWork(5 * ElementCount(x.shape));
  return std::make_unique<MeanVarianceStep>(x.shape, reduced, groups);
}

constexpr OperatorEntry kOperators[] = {
    {"LRN", PrepareLrn, 1, 21},
    {"MeanVarianceNormalization", PrepareMeanVariance, 9, 21},
};

}  // namespace

std::span<const OperatorEntry> LocalNormalizationOperators() { return kOperators; }

}  // namespace ns_qim::runtime
