// LayerNormalization: every row of the dimensions from the axis on is normalised by its own
// statistics, then scaled and shifted by operands that broadcast to the row's shape. The
// optional outputs hold each row's mean and reciprocal standard deviation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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

class LayerNormalizationStep final : public Step {
 public:
  LayerNormalizationStep(Shape row, int64_t rows, float epsilon)
      : row_(std::move(row)), width_(ElementCount(row_)), rows_(rows), epsilon_(epsilon) {}

  static size_t ScratchBytes(int64_t width) {
    return 2 * static_cast<size_t>(width) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    float* spreadScale = reinterpret_cast<float*>(scratch.data());
    float* spreadBias = spreadScale + width_;
    const float* scale =
        Spread(inputs[1], row_, spreadScale) ? spreadScale : inputs[1].Data<const float>();
    const float* bias = nullptr;
    if (inputs.size() > 2 && inputs[2].data) {
      bias = Spread(inputs[2], row_, spreadBias) ? spreadBias : inputs[2].Data<const float>();
    }
    float* means = outputs.size() > 1 ? outputs[1].Data<float>() : nullptr;
    float* deviations = outputs.size() > 2 ? outputs[2].Data<float>() : nullptr;
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t r = 0; r < rows_; ++r, x += width_, y += width_) {
      const Moments moments = MomentsOf(x, width_);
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
  Shape row_;
  int64_t width_;
  int64_t rows_;
  float epsilon_;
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

}  // namespace

std::unique_ptr<Step> PrepareLayerNormalization(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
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
  // The statistics are computed in double whatever the stash type; FLOAT and DOUBLE ask no more.
  const int64_t stash = context.Int("stash_type", 1);
  if (stash != 1 && stash != 11) {
    PrepareContext::Refuse("stash_type " + std::to_string(stash) + " is not supported");
  }
  const Shape row(x.shape.begin() + axis, x.shape.end());
  CheckRowOperand(context, 1, "a scale", row);
  if (context.InputCount() > 2 && context.HasInput(2)) CheckRowOperand(context, 2, "a bias", row);

  if (context.OutputCount() > 3) PrepareContext::Refuse("at most three outputs are defined");

  const int64_t rows = ElementCount(std::span(x.shape).first(static_cast<size_t>(axis)));
  context.SetOutput(0, x.type, x.shape);
  Shape statistics(x.shape.begin(), x.shape.begin() + axis);
  statistics.resize(x.shape.size(), 1);
  for (size_t k = 1; k < context.OutputCount() && k < 3; ++k) {
    context.SetOutput(k, DataType::FLOAT, statistics);
  }
  context.RequestScratch(LayerNormalizationStep::ScratchBytes(ElementCount(row)));
  context.AddWork(5 * ElementCount(x.shape));
  return std::make_unique<LayerNormalizationStep>(row, rows, context.Float("epsilon", 1e-5f));
}

}  // namespace ns_qim::runtime
