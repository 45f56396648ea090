// Operators that give their input's values a new shape without moving them: each output is an
// alias of the input, so none of them has a step.
#include <algorithm>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

std::unique_ptr<Step> Alias(PrepareContext& context, Shape shape) {
  context.SetOutputAlias(0, 0, std::move(shape));
  return nullptr;
}

// Whether a training-mode dropout drops nothing: its ratio is a constant zero. Exporters write
// such nodes where a network calls dropout at a rate of zero without passing its training flag.
bool DropsNothing(PrepareContext& context) {
  if (context.InputCount() < 2 || !context.HasInput(1)) return false;  // The ratio defaults to 0.5.
  const Tensor* ratio = context.Input(1).constant;
  return ratio && ratio->type == DataType::FLOAT && ratio->Count() == 1 &&
         ratio->Data<float>()[0] == 0.0F;
}

}  // namespace

Shape ReshapedShape(const ValueInfo& data, const std::vector<int64_t>& target, bool allowZero) {
  Shape shape(target.size());
  int64_t known = 1;
  size_t inferred = target.size();
  for (size_t d = 0; d < target.size(); ++d) {
    const int64_t extent = target[d];
    if (extent == -1) {
      if (inferred != target.size()) PrepareContext::Refuse("more than one extent is -1");
      inferred = d;
      continue;
    }
    if (extent < -1) PrepareContext::Refuse("shape " + ShapeText(target) + " is invalid");
    if (extent == 0 && !allowZero) {
      // Zero keeps the input's extent at the same position.
      if (d >= data.shape.size()) {
        PrepareContext::Refuse("shape " + ShapeText(target) + " keeps an extent that " +
                               ShapeText(data.shape) + " does not have");
      }
      shape[d] = data.shape[d];
    } else {
      shape[d] = extent;
    }
    // Saturates past the bound, which the final check refuses unless a zero empties the shape.
    if (shape[d] == 0 || known == 0) {
      known = 0;
    } else {
      known = known > kMaxElements / shape[d] ? kMaxElements + 1 : known * shape[d];
    }
  }
  const int64_t count = ElementCount(data.shape);
  if (inferred != target.size()) {
    if (known == 0) {
      PrepareContext::Refuse("shape " + ShapeText(target) + " cannot infer its -1 with a zero");
    }
    shape[inferred] = count / known;
  }
  if (known > kMaxElements || ElementCount(shape) != count) {
    PrepareContext::Refuse("shape " + ShapeText(target) + " does not hold the " +
                           std::to_string(count) + " elements of " + ShapeText(data.shape));
  }
  return shape;
}

std::unique_ptr<Step> PrepareReshape(PrepareContext& context) {
  const bool allowZero = context.Opset() >= 14 && context.Int("allowzero", 0) != 0;
  return Alias(context, ReshapedShape(context.Input(0), context.ConstantInts(1), allowZero));
}

std::unique_ptr<Step> PrepareFlatten(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const auto rank = static_cast<int64_t>(data.shape.size());
  int64_t axis = context.Int("axis", 1);
  // Unlike other axes, this one may equal the rank: everything goes into the first extent.
  if (axis < -rank || axis > rank) {
    PrepareContext::Refuse("axis " + std::to_string(axis) + " is outside [-" +
                           std::to_string(rank) + ", " + std::to_string(rank) + "]");
  }
  if (axis < 0) axis += rank;
  const std::span<const int64_t> extents(data.shape);
  return Alias(context, {ElementCount(extents.first(static_cast<size_t>(axis))),
                         ElementCount(extents.subspan(static_cast<size_t>(axis)))});
}

std::unique_ptr<Step> PrepareSqueeze(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const auto rank = static_cast<int64_t>(data.shape.size());
  const std::vector<int64_t> axes =
      PrepareContext::NormalizeAxes(IntsOfAttributeOrInput(context, 13, "axes", 1), rank);
  std::vector<bool> dropped(data.shape.size(), false);
  for (const int64_t axis : axes) {
    if (data.shape[static_cast<size_t>(axis)] != 1) {
      PrepareContext::Refuse("axis " + std::to_string(axis) + " of " + ShapeText(data.shape) +
                             " is not of extent 1");
    }
    dropped[static_cast<size_t>(axis)] = true;
  }
  Shape shape;
  for (size_t d = 0; d < data.shape.size(); ++d) {
    // Without axes, every extent of 1 goes.
    const bool drop = axes.empty() ? data.shape[d] == 1 : dropped[d];
    if (!drop) shape.push_back(data.shape[d]);
  }
  return Alias(context, std::move(shape));
}

std::unique_ptr<Step> PrepareUnsqueeze(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const std::vector<int64_t> given = IntsOfAttributeOrInput(context, 13, "axes", 1);
  if (given.empty()) PrepareContext::Refuse("axes are missing");
  // Axes count in the output, whose rank grows by one per axis.
  const auto rank = static_cast<int64_t>(data.shape.size() + given.size());
  const std::vector<int64_t> axes = PrepareContext::NormalizeAxes(given, rank);
  std::vector<bool> inserted(static_cast<size_t>(rank), false);
  for (const int64_t axis : axes) inserted[static_cast<size_t>(axis)] = true;
  Shape shape;
  auto next = data.shape.begin();
  for (size_t d = 0; d < inserted.size(); ++d) shape.push_back(inserted[d] ? 1 : *next++);
  return Alias(context, std::move(shape));
}

std::unique_ptr<Step> PrepareIdentity(PrepareContext& context) {
  return Alias(context, context.Input(0).shape);
}

// Inference only: the output is the input, and the mask, when asked for, keeps every element.
std::unique_ptr<Step> PrepareDropout(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  if (context.Opset() >= 12 && context.InputCount() > 2 && context.HasInput(2)) {
    const ValueInfo& training = context.Input(2);
    if (!training.constant) PrepareContext::Refuse("training_mode is not known at load");
    const bool inference = training.constant->type == DataType::BOOL &&
                           training.constant->Count() == 1 &&
                           training.constant->bytes[0] == std::byte{0};
    if (!inference && !DropsNothing(context)) {
      PrepareContext::Refuse("training_mode=1 (random dropout) is not supported");
    }
  }
  if (context.OutputCount() > 1) {
    // Before opset 10 the mask has the input's floating type; from then on it is boolean.
    Tensor mask(context.Opset() < 10 ? DataType::FLOAT : DataType::BOOL, data.shape);
    if (mask.type == DataType::FLOAT) {
      std::fill_n(mask.Data<float>(), mask.Count(), 1.0F);
    } else {
      std::fill(mask.bytes.begin(), mask.bytes.end(), std::byte{1});
    }
    context.SetOutputConstant(1, std::move(mask));
  }
  return Alias(context, data.shape);
}

}  // namespace ns_qim::runtime::structural
