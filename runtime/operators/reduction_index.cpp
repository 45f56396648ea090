// ArgMax and ArgMin: the index of the extreme along one axis, the first or the last of equals.
// A NaN counts as more extreme than any number either way, as the references have it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

template <class T>
bool IsNan(T x) {
  // Integers have no NaN, so for them the answer is a constant false and the NaN terms in Beats
  // drop out.
  if constexpr (std::is_floating_point_v<T>) return std::isnan(x);
  return false;
}

// Whether x replaces the best so far.
template <bool kMax, bool kLast>
struct Beats {
  template <class T>
  bool operator()(T x, T best) const {
    if constexpr (kLast) {
      // An equal x replaces the best, and so does every NaN, which leaves the last NaN. A number
      // compared with a NaN best gives false, so a NaN once held is lost only to another NaN.
      return (kMax ? x >= best : x <= best) || IsNan(x);
    } else {
      // Strict comparison keeps the first of equals, and the test on best keeps the first NaN.
      return (kMax ? x > best : x < best) || (IsNan(x) && !IsNan(best));
    }
  }
};

template <class Compare, class T>
class IndexStep final : public Step {
 public:
  explicit IndexStep(AxisSplit split) : split_(split) {}

  static size_t ScratchBytes(AxisSplit split) {
    // One row of running extremes is enough, as each outer block starts it afresh.
    return static_cast<size_t>(split.inner) * sizeof(T);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const Compare beats;
    const int64_t inner = split_.inner;
    T* best = reinterpret_cast<T*>(scratch.data());
    for (int64_t o = 0; o < split_.outer; ++o) {
      // The output has no extent factor because the axis collapses: with outer 2, extent 3 and
      // inner 4, block 1 starts at input element 12 and output element 4.
      const T* x = inputs[0].Data<const T>() + o * split_.extent * inner;
      int64_t* index = outputs[0].Data<int64_t>() + o * inner;
      // Row 0 seeds the extremes with index 0, so the scan starts at row 1. This needs an extent
      // of at least 1, which PrepareIndex ensures.
      std::copy_n(x, inner, best);
      std::fill_n(index, inner, 0);
      for (int64_t k = 1; k < split_.extent; ++k) {
        const T* row = x + k * inner;
        for (int64_t j = 0; j < inner; ++j) {
          // Decided before best[j] changes, since both selects depend on it. For ArgMax over 3, 7,
          // 7 the index ends at 1, or at 2 when the last of equals is wanted.
          const bool replaces = beats(row[j], best[j]);
          best[j] = replaces ? row[j] : best[j];
          index[j] = replaces ? k : index[j];
        }
      }
    }
  }

 private:
  AxisSplit split_;
};

template <bool kMax>
std::unique_ptr<Step> PrepareIndex(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  // Held as floats or INT64 only; narrower integers are not read here yet.
  if (x.type != DataType::FLOAT && x.type != DataType::INT64) RefuseType(x.type);
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  const size_t axis = PrepareContext::NormalizeAxis(context.Int("axis", 0), rank);
  if (x.shape[axis] == 0) PrepareContext::Refuse("the axis is empty");
  const bool last = context.Int("select_last_index", 0) != 0;
  const AxisSplit split = SplitShape(x.shape, axis, axis + 1);
  Shape shape = x.shape;
  // Only the declared shape differs, {2, 1, 4} or {2, 4} for {2, 3, 4} on axis 1; the step writes
  // the same elements either way.
  if (context.Int("keepdims", 1) != 0) {
    shape[axis] = 1;
  } else {
    shape.erase(shape.begin() + static_cast<ptrdiff_t>(axis));
  }
  context.SetOutput(0, DataType::INT64, std::move(shape));
  context.AddWork(ElementCount(x.shape));
  const auto make = [&]<class T>(T*) -> std::unique_ptr<Step> {
    // The size depends on T alone, so this instance serves both tie rules.
    context.RequestScratch(IndexStep<Beats<kMax, false>, T>::ScratchBytes(split));
    if (last) return std::make_unique<IndexStep<Beats<kMax, true>, T>>(split);
    return std::make_unique<IndexStep<Beats<kMax, false>, T>>(split);
  };
  // The null pointer only carries the element type and is never read.
  if (x.type == DataType::INT64) return make(static_cast<int64_t*>(nullptr));
  return make(static_cast<float*>(nullptr));
}

constexpr OperatorEntry kOperators[] = {
    {"ArgMax", PrepareIndex<true>, 1},
    {"ArgMin", PrepareIndex<false>, 1},
};

}  // namespace

std::span<const OperatorEntry> IndexOperators() { return kOperators; }

}  // namespace ns_qim::runtime
