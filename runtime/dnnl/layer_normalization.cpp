// LayerNormalization and the SumLayerNormalization that a graph rule writes, as the loops of
// layer_rows_avx2.cpp where the processor runs them. They take the common form only: one result,
// a scale and a bias that each hold a whole row, and addends of the same shape; the plain step,
// which has checked the node, runs any other.
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/layer_rows.h"
#include "runtime/dnnl/primitive_step.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const bool sum = context.OpType() == "SumLayerNormalization";
  const size_t first = sum ? 2 : 1;  // Of the scale.
  const Shape& x = context.Input(0).shape;
  const auto rank = static_cast<int64_t>(x.size());
  int64_t axis = context.Int("axis", -1);
  if (axis < 0) axis += rank;
  const LayerRows shape{.rows = ElementCount(std::span(x).first(static_cast<size_t>(axis))),
                        .width = ElementCount(std::span(x).subspan(static_cast<size_t>(axis))),
                        .epsilon = context.Float("epsilon", 1e-5f)};
  const bool hasBias = context.InputCount() > first + 1 && context.HasInput(first + 1);
  if (context.OutputCount() != 1 || shape.width == 0 ||
      ElementCount(context.Input(first).shape) != shape.width ||
      (hasBias && ElementCount(context.Input(first + 1).shape) != shape.width) ||
      (sum && (context.Input(1).shape != x || context.DeclaredShape(0) != x))) {
    return nullptr;
  }
  std::vector<Place> places{InputPlace(0)};
  if (sum) places.push_back(InputPlace(1));
  places.push_back(InputPlace(first));
  if (hasBias) places.push_back(InputPlace(first + 1));
  places.push_back(OutputPlace(0));
  StepBuilder builder;
  builder.AddPlain(std::move(places), [shape, sum, hasBias](std::span<std::byte* const> at) {
    size_t next = 0;
    const auto floats = [&] { return reinterpret_cast<float*>(at[next++]); };
    const float* a = floats();
    const float* b = sum ? floats() : nullptr;
    const float* scale = floats();
    const float* bias = hasBias ? floats() : nullptr;
    NormalizeLayerRows(shape, a, b, scale, bias, floats());
  });
  return builder.Build(context);
}

}  // namespace

std::unique_ptr<Step> ClaimLayerNormalization(PrepareContext& context) {
  if (!HasOwnLayerRows() || context.Input(0).type != DataType::FLOAT) return nullptr;
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
