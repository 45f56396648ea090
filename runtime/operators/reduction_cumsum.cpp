// CumSum along any one axis, inclusive or exclusive, forwards or in reverse.
//
// The step walks the axis as rows of the dimensions inside it, so a sum down the rows of a
// matrix and one across the channels of an image are the same contiguous loops. FLOAT sums
// run in double, INT64 sums wrap.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

template <class T>
class CumSumStep final : public Step {
  using Sum = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;

 public:
  CumSumStep(AxisSplit split, bool exclusive, bool reverse)
      : split_(split), exclusive_(exclusive), reverse_(reverse) {}

  static size_t ScratchBytes(AxisSplit split) {
    return static_cast<size_t>(split.inner) * sizeof(Sum);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    if (split_.extent == 0) return;
    const int64_t inner = split_.inner;
    const int64_t block = split_.extent * inner;
    // Rows are visited from the last one back when reversed.
    const int64_t first = reverse_ ? (split_.extent - 1) * inner : 0;
    const int64_t step = reverse_ ? -inner : inner;
    Sum* sum = reinterpret_cast<Sum*>(scratch.data());
    for (int64_t o = 0; o < split_.outer; ++o) {
      const T* x = inputs[0].Data<const T>() + o * block + first;
      T* out = outputs[0].Data<T>() + o * block + first;
      std::fill_n(sum, inner, Sum{0});
      for (int64_t k = 0; k < split_.extent; ++k, x += step, out += step) {
        if (exclusive_) {
          for (int64_t j = 0; j < inner; ++j) {
            out[j] = static_cast<T>(sum[j]);
            sum[j] += static_cast<Sum>(x[j]);
          }
        } else {
          for (int64_t j = 0; j < inner; ++j) {
            sum[j] += static_cast<Sum>(x[j]);
            out[j] = static_cast<T>(sum[j]);
          }
        }
      }
    }
  }

 private:
  AxisSplit split_;
  bool exclusive_;
  bool reverse_;
};

std::unique_ptr<Step> PrepareCumSum(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  // Held as floats or INT64 only; narrower integers are not read here yet.
  if (x.type != DataType::FLOAT && x.type != DataType::INT64) RefuseType(x.type);
  if (context.InputCount() < 2) PrepareContext::Refuse("the axis operand is missing");
  const std::vector<int64_t> axis = context.ConstantInts(1);
  if (axis.size() != 1) PrepareContext::Refuse("the axis must be a single value");
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  const size_t normalized = PrepareContext::NormalizeAxis(axis[0], rank);
  const AxisSplit split = SplitShape(x.shape, normalized, normalized + 1);
  const bool exclusive = context.Int("exclusive", 0) != 0;
  const bool reverse = context.Int("reverse", 0) != 0;
  context.SetOutput(0, x.type, x.shape);
  context.AddWork(ElementCount(x.shape));
  if (x.type == DataType::INT64) {
    context.RequestScratch(CumSumStep<int64_t>::ScratchBytes(split));
    return std::make_unique<CumSumStep<int64_t>>(split, exclusive, reverse);
  }
  context.RequestScratch(CumSumStep<float>::ScratchBytes(split));
  return std::make_unique<CumSumStep<float>>(split, exclusive, reverse);
}

constexpr OperatorEntry kOperators[] = {
    {"CumSum", PrepareCumSum, 11},
};

}  // namespace

std::span<const OperatorEntry> ScanOperators() { return kOperators; }

}  // namespace ns_qim::runtime
