// LayerNormalization: every row of the dimensions from the axis on is normalised by its own
// statistics, then scaled and shifted by operands that broadcast to the row's shape. The
// optional outputs hold each row's mean and reciprocal standard deviation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/normalization.h"

namespace ns_qim::runtime {
namespace {

// `shape` without the leading ones that take it above `rank`.
std::span<const int64_t> Trimmed(std::span<const int64_t> shape, size_t rank) {
  while (shape.size() > rank && shape.front() == 1) shape = shape.subspan(1);
  return shape;
}

// Spreads an operand over a row of `row` shape; false when it is a whole row already.
bool Spread(const TensorView& operand, std::span<const int64_t> row, float* out) {
  const std::span<const int64_t> shape = Trimmed(operand.shape, row.size());
  if (ElementCount(shape) == ElementCount(row)) return false;
  const LoopNest nest = BroadcastNest(row, {shape});
  const float* in = operand.Data<const float>();
  const bool runs = nest.InnerStride(1) != 0;
  Walk(nest, [&](int64_t length, const int64_t* offset) {
    if (runs) {
      std::copy_n(in + offset[1], length, out + offset[0]);
    } else {
      std::fill_n(out + offset[0], length, in[offset[1]]);
    }
  });
  return true;
}

// A row's mean and variance in float, in eight running sums that the compiler keeps in vector
// registers, which takes a fraction of the time of sums in double. Each run of kChunk values is
// summed apart and the runs' sums added in double, so that however long the row, a float sum
// adds no more than 32 values.
constexpr int64_t kLanes = 8;
constexpr int64_t kChunk = 256;

template <class Term>
double ChunkedSum(const float* x, int64_t count, Term term) {
  double total = 0;
  for (int64_t start = 0; start < count; start += kChunk) {
    const int64_t end = std::min(count, start + kChunk);
    float lanes[kLanes] = {};
    int64_t i = start;
    for (; i + kLanes <= end; i += kLanes) {
      for (int64_t k = 0; k < kLanes; ++k) lanes[k] += term(x[i + k]);
    }
    float rest = 0;
    for (; i < end; ++i) rest += term(x[i]);
    total += static_cast<double>(((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
                                 ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7])) + rest);
  }
  return total;
}

// The mean first, of the values less the row's first one so that a large mean does not swamp
// their differences; then the mean square of the differences from it.
Moments RowMoments(const float* x, int64_t count) {
  if (count == 0) return {};
  const auto n = static_cast<double>(count);
  const float first = x[0];
  const double shifted = ChunkedSum(x, count, [first](float value) { return value - first; }) / n;
  const auto mean = static_cast<float>(first + shifted);
  const double square = ChunkedSum(x, count, [mean](float value) {
    const float d = value - mean;
    return d * d;
  });
  // Differences beyond about 1.8e19 square past the largest float: such a row is summed in double.
  if (!std::isfinite(square)) return MomentsOf(x, count);
  return {mean, square / n};
}

class LayerNormalizationStep final : public Step {
 public:
  // With `sum`, the step normalises the sum of its first two operands, which broadcast as `sum`
  // walks them, and the scale and bias follow them.
  LayerNormalizationStep(Shape row, int64_t rows, float epsilon, std::optional<LoopNest> sum)
      : row_(std::move(row)),
        width_(ElementCount(row_)),
        rows_(rows),
        epsilon_(epsilon),
        sum_(sum) {}

  static size_t ScratchBytes(int64_t width) {
    return 2 * static_cast<size_t>(width) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const size_t first = sum_ ? 2 : 1;  // Of the scale.
    float* spreadScale = reinterpret_cast<float*>(scratch.data());
    float* spreadBias = spreadScale + width_;
    const float* scale =
        Spread(inputs[first], row_, spreadScale) ? spreadScale : inputs[first].Data<const float>();
    const float* bias = nullptr;
    if (inputs.size() > first + 1 && inputs[first + 1].data) {
      bias = Spread(inputs[first + 1], row_, spreadBias) ? spreadBias
                                                         : inputs[first + 1].Data<const float>();
    }
    float* means = outputs.size() > 1 ? outputs[1].Data<float>() : nullptr;
    float* deviations = outputs.size() > 2 ? outputs[2].Data<float>() : nullptr;
    float* y = outputs[0].Data<float>();
    const float* x = inputs[0].Data<const float>();
    if (sum_) {
      // The sum goes to the result, which is then normalised in place, a row at a time.
      AddInto(*sum_, x, inputs[1].Data<const float>(), y);
      x = y;
    }
    for (int64_t r = 0; r < rows_; ++r, x += width_, y += width_) {
      const Moments moments = RowMoments(x, width_);
      const double inverse = 1 / std::sqrt(moments.variance + static_cast<double>(epsilon_));
      const float mean = static_cast<float>(moments.mean);
      const float factor = static_cast<float>(inverse);
      if (means) means[r] = mean;
      if (deviations) deviations[r] = factor;
      if (bias) {
        for (int64_t i = 0; i < width_; ++i) y[i] = (x[i] - mean) * factor * scale[i] + bias[i];
      } else {
        for (int64_t i = 0; i < width_; ++i) y[i] = (x[i] - mean) * factor * scale[i];
      }
    }
  }

 private:
  static void AddInto(const LoopNest& nest, const float* a, const float* b, float* y) {
    const int64_t strideA = nest.InnerStride(1);
    const int64_t strideB = nest.InnerStride(2);
    Walk(nest, [&](int64_t length, const int64_t* offset) {
      float* out = y + offset[0];
      const float* left = a + offset[1];
      const float* right = b + offset[2];
      if (strideA == 1 && strideB == 1) {
        for (int64_t i = 0; i < length; ++i) out[i] = left[i] + right[i];
      } else {
        for (int64_t i = 0; i < length; ++i) out[i] = left[i * strideA] + right[i * strideB];
      }
    });
  }

  Shape row_;
  int64_t width_;
  int64_t rows_;
  float epsilon_;
  std::optional<LoopNest> sum_;
};

void CheckRowOperand(const PrepareContext& context, size_t index, const char* name,
                     std::span<const int64_t> row) {
  const ValueInfo& info = context.Input(index);
  if (info.type != DataType::FLOAT || !BroadcastsTo(Trimmed(info.shape, row.size()), row)) {
    PrepareContext::Refuse(std::string(name) + " of " + TypeName(info.type) + " " +
                           ShapeText(info.shape) + " does not broadcast to the normalised " +
                           ShapeText(row));
  }
}

// Both prepare functions: `first` is the operand of the scale, `x` the normalised value's type
// and shape, and `sum` how the addends walk to it where there are two.
std::unique_ptr<Step> PrepareNormalization(PrepareContext& context, size_t first,
                                           const ValueInfo& x, std::optional<LoopNest> sum) {
  if (x.type != DataType::FLOAT) {
    PrepareContext::Refuse(std::string("elements of type ") + TypeName(x.type) +
                           " are not supported");
  }
  CheckLoopRank(x.shape);
  // The axis may also be the rank itself, which normalises each element on its own.
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  int64_t axis = context.Int("axis", -1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis > rank) {
    PrepareContext::Refuse("axis " + std::to_string(context.Int("axis", -1)) +
                           " is outside a tensor of rank " + std::to_string(rank));
  }
  // Float sums of a few values add up in double whatever the stash type; FLOAT and DOUBLE ask no
  // more.
  const int64_t stash = context.Int("stash_type", 1);
  if (stash != 1 && stash != 11) {
    PrepareContext::Refuse("stash_type " + std::to_string(stash) + " is not supported");
  }
  const Shape row(x.shape.begin() + axis, x.shape.end());
  CheckRowOperand(context, first, "a scale", row);
  if (context.InputCount() > first + 1 && context.HasInput(first + 1)) {
    CheckRowOperand(context, first + 1, "a bias", row);
  }

  if (context.OutputCount() > 3) PrepareContext::Refuse("at most three outputs are defined");

  const int64_t rows = ElementCount(std::span(x.shape).first(static_cast<size_t>(axis)));
  context.SetOutput(0, x.type, x.shape);
  Shape statistics(x.shape.begin(), x.shape.begin() + axis);
  statistics.resize(x.shape.size(), 1);
  for (size_t k = 1; k < context.OutputCount() && k < 3; ++k) {
    context.SetOutput(k, DataType::FLOAT, statistics);
  }
  context.RequestScratch(LayerNormalizationStep::ScratchBytes(ElementCount(row)));
  context.AddWork((sum ? 6 : 5) * ElementCount(x.shape));
  return std::make_unique<LayerNormalizationStep>(row, rows, context.Float("epsilon", 1e-5f), sum);
}

}  // namespace

std::unique_ptr<Step> PrepareLayerNormalization(PrepareContext& context) {
  return PrepareNormalization(context, 1, context.Input(0), std::nullopt);
}

std::unique_ptr<Step> PrepareSumLayerNormalization(PrepareContext& context) {
  const ValueInfo& a = context.Input(0);
  const ValueInfo& b = context.Input(1);
  if (a.type != DataType::FLOAT || b.type != DataType::FLOAT) {
    PrepareContext::Refuse("only FLOAT sums are supported");
  }
  CheckLoopRank(a.shape);
  CheckLoopRank(b.shape);
  ValueInfo sum = a;
  const Shape shapes[] = {a.shape, b.shape};
  if (!BroadcastShapes(shapes, sum.shape)) {
    PrepareContext::Refuse("the addends " + ShapeText(a.shape) + " and " + ShapeText(b.shape) +
                           " do not broadcast");
  }
  return PrepareNormalization(context, 2, sum, BroadcastNest(sum.shape, {a.shape, b.shape}));
}

}  // namespace ns_qim::runtime
