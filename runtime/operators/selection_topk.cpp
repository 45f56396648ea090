// TopK and Hardmax: selections by value along one axis.
//
// Both order values totally: NaN ranks above every number and equals another NaN, so a NaN is the
// largest value and the last of the smallest. Among equal values the lower index comes first.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/operators/indexing.h"

namespace ns_qim::runtime::indexing {
namespace {

// -1, 0 or 1 as a ranks below, equal to or above b.
template <class T>
int Order(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB) return int(nanA) - int(nanB);
  }
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The extents before, along and after the axis.
struct Lines {
  int64_t outer;
  int64_t extent;
  int64_t inner;
};

Lines SplitAt(const Shape& shape, size_t first, size_t last) {
  return {ElementCount(std::span(shape).first(first)),
          ElementCount(std::span(shape).subspan(first, last - first)),
          ElementCount(std::span(shape).subspan(last))};
}

template <class T, bool kLargest>
class TopKStep final : public Step {
 public:
  TopKStep(Lines lines, int64_t k) : lines_(lines), k_(k) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const T* x = inputs[0].Data<const T>();
    T* values = outputs[0].Data<T>();
    int64_t* indices = outputs[1].Data<int64_t>();
    auto* order = reinterpret_cast<int64_t*>(scratch.data());
    const int64_t inner = lines_.inner;
    for (int64_t o = 0; o < lines_.outer; ++o) {
      for (int64_t j = 0; j < inner; ++j) {
        const T* line = x + o * lines_.extent * inner + j;
        for (int64_t i = 0; i < lines_.extent; ++i) order[i] = i;
        std::partial_sort(order, order + k_, order + lines_.extent, [&](int64_t a, int64_t b) {
          const int rank = Order(line[a * inner], line[b * inner]);
          return (kLargest ? rank > 0 : rank < 0) || (rank == 0 && a < b);
        });
        const int64_t start = o * k_ * inner + j;
        for (int64_t i = 0; i < k_; ++i) {
          values[start + i * inner] = line[order[i] * inner];
          indices[start + i * inner] = order[i];
        }
      }
    }
  }

 private:
  Lines lines_;
  int64_t k_;
};

// The output is 1 at the first of the largest values of each line and 0 elsewhere.
template <class T>
class HardmaxStep final : public Step {
 public:
  explicit HardmaxStep(Lines lines) : lines_(lines) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const T* x = inputs[0].Data<const T>();
    T* y = outputs[0].Data<T>();
    const int64_t inner = lines_.inner;
    std::fill_n(y, lines_.outer * lines_.extent * inner, T(0));
    for (int64_t o = 0; o < lines_.outer; ++o) {
      for (int64_t j = 0; j < inner; ++j) {
        const int64_t start = o * lines_.extent * inner + j;
        int64_t best = 0;
        for (int64_t i = 1; i < lines_.extent; ++i) {
          if (Order(x[start + i * inner], x[start + best * inner]) > 0) best = i;
        }
        y[start + best * inner] = T(1);
      }
    }
  }

 private:
  Lines lines_;
};

void RequireOrderedType(DataType type) {
  if (type == DataType::BOOL) PrepareContext::Refuse("booleans have no order here");
}

int64_t ReadK(PrepareContext& context) {
  if (context.Opset() < 10) {
    if (!context.FindAttribute("k")) PrepareContext::Refuse("attribute 'k' is missing");
    return context.Int("k", 0);
  }
  const ValueInfo& k = context.Input(1);
  if (!k.constant) PrepareContext::Refuse("k is not known when the model loads");
  if (k.type != DataType::INT64 || k.constant->Count() != 1) {
    PrepareContext::Refuse("k is not a single 64-bit integer");
  }
  return *k.constant->Data<int64_t>();
}

}  // namespace

std::unique_ptr<Step> PrepareTopK(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  RequireOrderedType(x.type);
  const auto rank = static_cast<int64_t>(x.shape.size());
  if (rank == 0) PrepareContext::Refuse("the input is a scalar");
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", -1), rank));
  const int64_t k = ReadK(context);
  if (k < 0 || k > x.shape[axis]) {
    PrepareContext::Refuse("k of " + std::to_string(k) + " is outside an axis of " +
                           std::to_string(x.shape[axis]));
  }
  // Any order of the selected values is allowed unsorted; they come sorted either way.
  const bool largest = context.Opset() < 11 || context.Int("largest", 1) != 0;
  Shape shape = x.shape;
  shape[axis] = k;
  const Lines lines = SplitAt(x.shape, axis, axis + 1);
  if (ElementCount(shape) == 0) {
    context.SetOutputConstant(0, Tensor(x.type, shape));
    context.SetOutputConstant(1, Tensor(DataType::INT64, shape));
    return nullptr;
  }
  // A partial sort of each line costs about log2(k) comparisons an element.
  const auto depth = static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(k)));
  context.AddWork(ElementCount(x.shape) * (depth + 1));
  context.RequestScratch(static_cast<size_t>(lines.extent) * sizeof(int64_t));
  context.SetOutput(0, x.type, shape);
  context.SetOutput(1, DataType::INT64, shape);
  return WithElementType(x.type, [&]<class T>(T*) -> std::unique_ptr<Step> {
    if (largest) return std::make_unique<TopKStep<T, true>>(lines, k);
    return std::make_unique<TopKStep<T, false>>(lines, k);
  });
}

// Before opset 13 the input counts as a matrix of the axes before `axis` by those from it on, and
// each row is one line; from 13 on the lines run along `axis` alone.
std::unique_ptr<Step> PrepareHardmax(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  RequireOrderedType(x.type);
  const auto rank = static_cast<int64_t>(x.shape.size());
  if (rank == 0) PrepareContext::Refuse("the input is a scalar");
  const bool coerced = context.Opset() < 13;
  const auto axis = static_cast<size_t>(
      PrepareContext::NormalizeAxis(context.Int("axis", coerced ? 1 : -1), rank));
  const Lines lines = SplitAt(x.shape, axis, coerced ? x.shape.size() : axis + 1);
  if (ElementCount(x.shape) == 0) {
    context.SetOutputConstant(0, Tensor(x.type, x.shape));
    return nullptr;
  }
  context.AddWork(2 * ElementCount(x.shape));
  context.SetOutput(0, x.type, x.shape);
  return WithElementType(x.type, [&]<class T>(T*) -> std::unique_ptr<Step> {
    return std::make_unique<HardmaxStep<T>>(lines);
  });
}

}  // namespace ns_qim::runtime::indexing
