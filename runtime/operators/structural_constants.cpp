// Operators whose outputs are known when the model loads: Constant, Shape, ConstantOfShape and
// Range. Each declares a constant and has no step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/element_types.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

constexpr TypeSet kRangeIntegers =
    TypeBit(DataType::INT16) | TypeBit(DataType::INT32) | TypeBit(DataType::INT64);

std::unique_ptr<Step> Constant(PrepareContext& context, Tensor value) {
  context.SetOutputConstant(0, std::move(value));
  return nullptr;
}

Tensor IntList(std::span<const int64_t> values) {
  Tensor tensor(DataType::INT64, {static_cast<int64_t>(values.size())});
  std::copy(values.begin(), values.end(), tensor.Data<int64_t>());
  return tensor;
}

// A scalar operand of Range, which may also come as a list of one.
const Tensor& RangeOperand(const PrepareContext& context, size_t index, DataType type) {
  const Tensor& value = context.ConstantInput(index);
  if (value.type != type || value.Count() != 1 || value.shape.size() > 1) {
    PrepareContext::Refuse("start, limit and delta are not scalars of one type");
  }
  return value;
}

Tensor FloatRange(float start, float limit, float delta) {
  if (delta == 0 || !std::isfinite(start) || !std::isfinite(limit) || !std::isfinite(delta)) {
    PrepareContext::Refuse("the range's start, limit and delta are not finite with delta nonzero");
  }
  // In double, so that neither the count nor the values lose more than the final rounding.
  const double count = std::max(0.0, std::ceil((double{limit} - start) / delta));
  if (count > static_cast<double>(kMaxElements)) PrepareContext::Refuse("the range is too long");
  const Shape shape = {static_cast<int64_t>(count)};
  CheckConstantSize(shape, DataType::FLOAT, "the range");
  Tensor tensor(DataType::FLOAT, shape);
  float* values = tensor.Data<float>();
  for (int64_t i = 0; i < tensor.Count(); ++i) {
    values[i] = static_cast<float>(double{start} + static_cast<double>(i) * delta);
  }
  return tensor;
}

// Of INT16, INT32 or INT64: every value lies between start and limit, so it fits the type.
Tensor IntRange(DataType type, int64_t start, int64_t limit, int64_t delta) {
  if (delta == 0) PrepareContext::Refuse("the range's delta is 0");
  // Unsigned arithmetic: the span between start and limit, and start plus a multiple of delta
  // that stays short of limit, are exact modulo 2^64 even where int64 would overflow.
  const bool up = delta > 0;
  const uint64_t span = up ? (limit > start ? uint64_t(limit) - uint64_t(start) : 0)
                           : (start > limit ? uint64_t(start) - uint64_t(limit) : 0);
  const uint64_t step = up ? uint64_t(delta) : uint64_t(0) - uint64_t(delta);
  const uint64_t count = span / step + (span % step != 0 ? 1 : 0);
  if (count > uint64_t(kMaxElements)) PrepareContext::Refuse("the range is too long");
  const Shape shape = {static_cast<int64_t>(count)};
  CheckConstantSize(shape, type, "the range");
  Tensor tensor(type, shape);
  VisitType<kRangeIntegers>(type, [&]<class T>(T*) {
    T* values = tensor.Data<T>();
    for (uint64_t i = 0; i < count; ++i) {
      values[i] = static_cast<T>(uint64_t(start) + i * uint64_t(delta));
    }
  });
  return tensor;
}

}  // namespace

std::unique_ptr<Step> PrepareConstant(PrepareContext& context) {
  for (const char* name : {"sparse_value", "value_string", "value_strings"}) {
    if (context.FindAttribute(name)) {
      PrepareContext::Refuse(std::string("attribute '") + name + "' is not supported");
    }
  }
  if (const Attribute* value = context.FindAttribute("value")) {
    if (value->kind != Attribute::Kind::TENSOR) {
      PrepareContext::Refuse("attribute 'value' is not a tensor");
    }
    return Constant(context, value->t);
  }
  if (context.FindAttribute("value_float")) {
    Tensor tensor(DataType::FLOAT, {});
    *tensor.Data<float>() = context.Float("value_float", 0);
    return Constant(context, std::move(tensor));
  }
  if (context.FindAttribute("value_floats")) {
    const std::vector<float> values = context.Floats("value_floats");
    Tensor tensor(DataType::FLOAT, {static_cast<int64_t>(values.size())});
    std::copy(values.begin(), values.end(), tensor.Data<float>());
    return Constant(context, std::move(tensor));
  }
  if (context.FindAttribute("value_int")) {
    Tensor tensor(DataType::INT64, {});
    *tensor.Data<int64_t>() = context.Int("value_int", 0);
    return Constant(context, std::move(tensor));
  }
  if (context.FindAttribute("value_ints"))
    return Constant(context, IntList(context.Ints("value_ints")));
  PrepareContext::Refuse("no value is given");
}

std::unique_ptr<Step> PrepareShape(PrepareContext& context) {
  const Shape& shape = context.Input(0).shape;
  const auto rank = static_cast<int64_t>(shape.size());
  // From opset 15 a part of the shape may be asked for; its ends are clamped into the rank.
  const auto clampAxis = [rank](int64_t axis) {
    return std::clamp<int64_t>(axis < 0 ? axis + rank : axis, 0, rank);
  };
  int64_t start = 0;
  int64_t end = rank;
  if (context.Opset() >= 15) {
    start = clampAxis(context.Int("start", 0));
    end = clampAxis(context.Int("end", rank));
  }
  const auto first = shape.begin() + start;
  return Constant(context, IntList({first, first + std::max<int64_t>(0, end - start)}));
}

std::unique_ptr<Step> PrepareConstantOfShape(PrepareContext& context) {
  const std::vector<int64_t> shape = context.ConstantInts(0);
  CheckShape(shape, "the output");
  Tensor fill(DataType::FLOAT, {1});
  if (const Attribute* value = context.FindAttribute("value")) {
    if (value->kind != Attribute::Kind::TENSOR || value->t.Count() != 1) {
      PrepareContext::Refuse("attribute 'value' is not a tensor of one element");
    }
    fill = value->t;
  }
  CheckConstantSize(shape, fill.type, "the output");
  Tensor output(fill.type, shape);
  const size_t size = ElementSize(fill.type);
  for (size_t offset = 0; offset < output.bytes.size(); offset += size) {
    std::memcpy(output.bytes.data() + offset, fill.bytes.data(), size);
  }
  return Constant(context, std::move(output));
}

std::unique_ptr<Step> PrepareRange(PrepareContext& context) {
  const DataType type = context.Input(0).type;
  // The operands are read one statement each, so that a refusal always names the first bad one.
  if (type == DataType::FLOAT) {
    const float start = *RangeOperand(context, 0, type).Data<float>();
    const float limit = *RangeOperand(context, 1, type).Data<float>();
    const float delta = *RangeOperand(context, 2, type).Data<float>();
    return Constant(context, FloatRange(start, limit, delta));
  }
  if (Contains(kRangeIntegers, type)) {
    const auto scalar = [&](size_t index) {
      return IntegerAt(type, RangeOperand(context, index, type).bytes.data(), 0);
    };
    const int64_t start = scalar(0);
    const int64_t limit = scalar(1);
    const int64_t delta = scalar(2);
    return Constant(context, IntRange(type, start, limit, delta));
  }
  PrepareContext::Refuse(std::string("a range of ") + TypeName(type) + " is not supported");
}

}  // namespace ns_qim::runtime::structural
