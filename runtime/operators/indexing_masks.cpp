// Trilu, EyeLike and OneHot: outputs that keep or place values by comparing positions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/operators/indexing.h"
#include "runtime/operators/structural.h"

namespace ns_qim::runtime::indexing {
namespace {

// Keeps the elements of each matrix on or above (upper) or on or below the k-th diagonal and
// zeroes the rest; the zero of every type is all zero bytes.
class TriluStep final : public Step {
 public:
  TriluStep(int64_t matrices, int64_t rows, int64_t columns, size_t elementSize, bool upper,
            int64_t k)
      : matrices_(matrices),
        rows_(rows),
        columns_(columns),
        elementSize_(elementSize),
        upper_(upper),
        k_(k) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    int64_t k = k_;
    if (inputs.size() > 1 && inputs[1].data) k = *inputs[1].Data<const int64_t>();
    // Beyond these bounds every row keeps all or nothing, and i + k cannot overflow.
    k = std::clamp(k, -rows_ - 1, columns_ + 1);
    const auto* x = inputs[0].Data<const std::byte>();
    auto* y = outputs[0].Data<std::byte>();
    const auto rowBytes = static_cast<size_t>(columns_) * elementSize_;
    for (int64_t m = 0; m < matrices_; ++m) {
      for (int64_t i = 0; i < rows_; ++i, x += rowBytes, y += rowBytes) {
        // Columns [begin, end) are kept.
        const int64_t begin = upper_ ? std::clamp(i + k, int64_t{0}, columns_) : 0;
        const int64_t end = upper_ ? columns_ : std::clamp(i + k + 1, int64_t{0}, columns_);
        const auto keptFrom = static_cast<size_t>(begin) * elementSize_;
        const auto keptTo = static_cast<size_t>(std::max(begin, end)) * elementSize_;
        std::memset(y, 0, keptFrom);
        std::memcpy(y + keptFrom, x + keptFrom, keptTo - keptFrom);
        std::memset(y + keptTo, 0, rowBytes - keptTo);
      }
    }
  }

 private:
  int64_t matrices_;
  int64_t rows_;
  int64_t columns_;
  size_t elementSize_;
  bool upper_;
  int64_t k_;  // Where the node has no operand k.
};

// Fills every position with the off value, then each valid index's position with the on value.
template <class Index>
class OneHotStep final : public Step {
 public:
  OneHotStep(int64_t outer, int64_t depth, int64_t inner, size_t elementSize, bool wraps)
      : outer_(outer), depth_(depth), inner_(inner), elementSize_(elementSize), wraps_(wraps) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const Index* indices = inputs[0].Data<const Index>();
    const auto* off = inputs[2].Data<const std::byte>();
    const std::byte* on = off + elementSize_;
    auto* y = outputs[0].Data<std::byte>();
    const int64_t count = outer_ * depth_ * inner_;
    for (int64_t p = 0; p < count; ++p) CopyElement(y + p * elementSize_, off, elementSize_);
    for (int64_t o = 0; o < outer_; ++o) {
      for (int64_t i = 0; i < inner_; ++i) {
        const int64_t index = Whole(indices[o * inner_ + i]);
        if (index < 0) continue;
        CopyElement(y + ((o * depth_ + index) * inner_ + i) * elementSize_, on, elementSize_);
      }
    }
  }

 private:
  // The index as a position along the depth, or -1 for one that marks nothing. Floats are
  // truncated toward zero.
  int64_t Whole(Index value) const {
    int64_t whole = 0;
    if constexpr (std::is_floating_point_v<Index>) {
      if (!(std::fabs(value) < static_cast<Index>(depth_ + 1))) return -1;
      whole = static_cast<int64_t>(value);
    } else if constexpr (std::is_unsigned_v<Index>) {
      if (value > static_cast<uint64_t>(depth_)) return -1;
      whole = static_cast<int64_t>(value);
    } else {
      whole = int64_t{value};
    }
    if (whole < 0 && !wraps_) return -1;
    return WrapIndex(whole, depth_);
  }

  int64_t outer_;
  int64_t depth_;
  int64_t inner_;
  size_t elementSize_;
  bool wraps_;  // Whether a negative index counts from the end, as it does from opset 11.
};

// The runtime's type for an element type of the graph format; every float is held as FLOAT.
DataType HeldType(int64_t code) {
  switch (code) {
    case 1:
    case 10:
    case 11:
    case 16:
      return DataType::FLOAT;
    case 2:
      return DataType::UINT8;
    case 3:
      return DataType::INT8;
    case 4:
      return DataType::UINT16;
    case 5:
      return DataType::INT16;
    case 6:
      return DataType::INT32;
    case 7:
      return DataType::INT64;
    case 9:
      return DataType::BOOL;
    case 12:
      return DataType::UINT32;
    case 13:
      return DataType::UINT64;
    default:
      PrepareContext::Refuse("element type " + std::to_string(code) + " is not supported");
  }
}

template <class T>
void PutOne(Tensor& tensor, int64_t at) {
  tensor.Data<T>()[at] = T(1);
}

// The single value of a constant of any numeric type, truncated toward zero.
int64_t ConstantWhole(const Tensor& tensor, const std::string& what) {
  if (tensor.Count() != 1) PrepareContext::Refuse(what + " is not a single value");
  const double value = WithElementType(
      tensor.type, [&]<class T>(T*) { return static_cast<double>(*tensor.Data<T>()); });
  if (!(std::fabs(value) < 0x1p40)) PrepareContext::Refuse(what + " is too large");
  return static_cast<int64_t>(value);
}

}  // namespace

std::unique_ptr<Step> PrepareTrilu(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.shape.size() < 2) PrepareContext::Refuse("the input has fewer than two axes");
  int64_t k = 0;
  const bool hasK = context.InputCount() > 1 && context.HasInput(1);
  if (hasK) {
    const ValueInfo& operand = context.Input(1);
    if (operand.type != DataType::INT64 || ElementCount(operand.shape) != 1) {
      PrepareContext::Refuse("k is not a single 64-bit integer");
    }
    if (operand.constant) k = *operand.constant->Data<int64_t>();
  }
  const int64_t count = ElementCount(x.shape);
  if (count == 0) {
    context.SetOutputConstant(0, Tensor(x.type, x.shape));
    return nullptr;
  }
  const int64_t rows = x.shape[x.shape.size() - 2];
  const int64_t columns = x.shape.back();
  context.AddWork(count);
  context.SetOutput(0, x.type, x.shape);
  return std::make_unique<TriluStep>(count / (rows * columns), rows, columns, ElementSize(x.type),
                                     context.Int("upper", 1) != 0, k);
}

std::unique_ptr<Step> PrepareEyeLike(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.shape.size() != 2) PrepareContext::Refuse("the input does not have two axes");
  const DataType type = context.FindAttribute("dtype") ? HeldType(context.Int("dtype", 1)) : x.type;
  const int64_t k = context.Int("k", 0);
  structural::CheckConstantSize(x.shape, type, "the output");
  Tensor eye(type, x.shape);
  const int64_t rows = x.shape[0];
  const int64_t columns = x.shape[1];
  // A diagonal outside the matrix leaves it all zeros, and bounds k for the arithmetic below.
  if (k > -rows && k < columns) {
    for (int64_t i = std::max(int64_t{0}, -k); i < rows && i < columns - k; ++i) {
      WithElementType(type, [&]<class T>(T*) { PutOne<T>(eye, i * columns + i + k); });
    }
  }
  context.SetOutputConstant(0, std::move(eye));
  return nullptr;
}

std::unique_ptr<Step> PrepareOneHot(PrepareContext& context) {
  const ValueInfo& indices = context.Input(0);
  const ValueInfo& values = context.Input(2);
  if (indices.type == DataType::BOOL) PrepareContext::Refuse("the indices are booleans");
  if (!context.Input(1).constant) PrepareContext::Refuse("depth is not known when the model loads");
  const int64_t depth = ConstantWhole(*context.Input(1).constant, "depth");
  if (depth < 0) PrepareContext::Refuse("depth " + std::to_string(depth) + " is negative");
  if (ElementCount(values.shape) != 2) {
    PrepareContext::Refuse("values of shape " + ShapeText(values.shape) +
                           " are not one off and one on value");
  }
  const auto rank = static_cast<int64_t>(indices.shape.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", -1), rank + 1));
  Shape shape = indices.shape;
  shape.insert(shape.begin() + static_cast<ptrdiff_t>(axis), depth);
  structural::CheckShape(shape, "the output");
  if (ElementCount(shape) == 0) {
    context.SetOutputConstant(0, Tensor(values.type, shape));
    return nullptr;
  }
  const int64_t outer = ElementCount(std::span(indices.shape).first(axis));
  const int64_t inner = ElementCount(std::span(indices.shape).subspan(axis));
  const bool wraps = context.Opset() >= 11;
  context.AddWork(ElementCount(shape) + ElementCount(indices.shape));
  context.SetOutput(0, values.type, std::move(shape));
  return WithElementType(indices.type, [&]<class Index>(Index*) -> std::unique_ptr<Step> {
    return std::make_unique<OneHotStep<Index>>(outer, depth, inner, ElementSize(values.type),
                                               wraps);
  });
}

}  // namespace ns_qim::runtime::indexing
