// Reductions over a set of axes: ReduceSum, ReduceMean, ReduceMax and their kin.
//
// FLOAT sums and products accumulate in double, INT64 ones in wrapping unsigned arithmetic.
// Each step walks its input once in memory order, folding every run either into one accumulator
// (a reduced inner axis) or element by element into a row of them (a kept inner axis).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"

namespace ns_qim::runtime {
namespace {

template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;

// What a reduction accumulates in, how it folds an element or two partial results, and how it
// turns the accumulator and the number of elements into the result. kIntegers admits INT64.
struct Sum {
  static constexpr bool kIntegers = true;
  template <class T>
  using Accumulator = Wide<T>;
  template <class A>
  static A Initial() {
    return 0;
  }
  template <class A, class T>
  static A Fold(A a, T x) {
    return a + static_cast<A>(x);
  }
  template <class A>
  static A Combine(A a, A b) {
    return a + b;
  }
  template <class T, class A>
  static T Finish(A a, int64_t) {
    return static_cast<T>(a);
  }
};

struct Mean : Sum {
  template <class T, class A>
  static T Finish(A a, int64_t count) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(a / static_cast<double>(count));
    } else {
      return count == 0 ? 0 : static_cast<T>(a) / count;
    }
  }
};

struct SumSquare : Sum {
  template <class A, class T>
  static A Fold(A a, T x) {
    return a + static_cast<A>(x) * static_cast<A>(x);
  }
};

struct L1 : Sum {
  template <class A, class T>
  static A Fold(A a, T x) {
    return a + static_cast<A>(x < 0 ? A{0} - static_cast<A>(x) : static_cast<A>(x));
  }
};

struct L2 : SumSquare {
  static constexpr bool kIntegers = false;
  template <class T, class A>
  static T Finish(A a, int64_t) {
    return static_cast<T>(std::sqrt(a));
  }
};

struct LogSum : Sum {
  static constexpr bool kIntegers = false;
  template <class T, class A>
  static T Finish(A a, int64_t) {
    return static_cast<T>(std::log(a));
  }
};

struct Product : Sum {
  template <class A>
  static A Initial() {
    return 1;
  }
  template <class A, class T>
  static A Fold(A a, T x) {
    return a * static_cast<A>(x);
  }
  template <class A>
  static A Combine(A a, A b) {
    return a * b;
  }
};

template <class T>
bool IsNan(T x) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(x);
  return false;
}

// Extremes keep the element type. A NaN wins, and an empty reduction gives the identity.
struct Maximum {
  static constexpr bool kIntegers = true;
  template <class T>
  using Accumulator = T;
  template <class A>
  static A Initial() {
    if constexpr (std::is_floating_point_v<A>) return -std::numeric_limits<A>::infinity();
    return std::numeric_limits<A>::lowest();
  }
  template <class A, class T>
  static A Fold(A a, T x) {
    return x > a || IsNan(x) ? x : a;
  }
  template <class A>
  static A Combine(A a, A b) {
    return Fold(a, b);
  }
  template <class T, class A>
  static T Finish(A a, int64_t) {
    return a;
  }
  // Without the NaN test in the chain, the compiler can keep the loop in vector registers.
  template <class A>
  static A FoldRun(A a, const A* x, int64_t length) {
    bool nan = IsNan(a);
    for (int64_t i = 0; i < length; ++i) {
      a = std::max(a, x[i]);
      nan |= IsNan(x[i]);
    }
    return nan ? std::numeric_limits<A>::quiet_NaN() : a;
  }
};

struct Minimum : Maximum {
  template <class A>
  static A Initial() {
    // Negating the lowest integer overflows; the largest value is the identity of min.
    if constexpr (std::is_floating_point_v<A>) return std::numeric_limits<A>::infinity();
    return std::numeric_limits<A>::max();
  }
  template <class A, class T>
  static A Fold(A a, T x) {
    return x < a || IsNan(x) ? x : a;
  }
  template <class A>
  static A Combine(A a, A b) {
    return Fold(a, b);
  }
  template <class A>
  static A FoldRun(A a, const A* x, int64_t length) {
    bool nan = IsNan(a);
    for (int64_t i = 0; i < length; ++i) {
      a = std::min(a, x[i]);
      nan |= IsNan(x[i]);
    }
    return nan ? std::numeric_limits<A>::quiet_NaN() : a;
  }
};

// Folds a contiguous run into one accumulator, in four independent chains for speed.
template <class Reducer, class A, class T>
A FoldRun(A a, const T* x, int64_t length) {
  if constexpr (requires { Reducer::FoldRun(a, x, length); }) {
    return Reducer::FoldRun(a, x, length);
  }
  A lane[4] = {a, Reducer::template Initial<A>(), Reducer::template Initial<A>(),
               Reducer::template Initial<A>()};
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    for (int k = 0; k < 4; ++k) lane[k] = Reducer::Fold(lane[k], x[i + k]);
  }
  for (; i < length; ++i) lane[0] = Reducer::Fold(lane[0], x[i]);
  return Reducer::Combine(Reducer::Combine(lane[0], lane[1]), Reducer::Combine(lane[2], lane[3]));
}

template <class Reducer, class T>
class ReduceStep final : public Step {
  using A = typename Reducer::template Accumulator<T>;

 public:
  ReduceStep(const LoopNest& nest, int64_t outputCount, int64_t reducedCount)
      : nest_(nest), outputCount_(outputCount), reducedCount_(reducedCount) {}

  static size_t ScratchBytes(int64_t outputCount) {
    return static_cast<size_t>(outputCount) * sizeof(A);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const T* in = inputs[0].Data<const T>();
    T* out = outputs[0].Data<T>();
    A* accumulator = reinterpret_cast<A*>(scratch.data());
    std::fill_n(accumulator, outputCount_, Reducer::template Initial<A>());
    const bool reducesRuns = nest_.InnerStride(1) == 0;
    Walk(nest_, [&](int64_t length, const int64_t* offset) {
      const T* x = in + offset[0];
      A* a = accumulator + offset[1];
      if (reducesRuns) {
        *a = FoldRun<Reducer>(*a, x, length);
      } else {
        for (int64_t i = 0; i < length; ++i) a[i] = Reducer::Fold(a[i], x[i]);
      }
    });
    for (int64_t i = 0; i < outputCount_; ++i) {
      out[i] = Reducer::template Finish<T>(accumulator[i], reducedCount_);
    }
  }

 private:
  LoopNest nest_;
  int64_t outputCount_;
  int64_t reducedCount_;
};

// log(sum(exp(x))), shifted by the largest element so that nothing overflows.
class LogSumExpStep final : public Step {
 public:
  LogSumExpStep(const LoopNest& nest, int64_t outputCount)
      : nest_(nest), outputCount_(outputCount) {}

  static size_t ScratchBytes(int64_t outputCount) {
    return static_cast<size_t>(outputCount) * (sizeof(float) + sizeof(double));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* in = inputs[0].Data<const float>();
    float* out = outputs[0].Data<float>();
    double* sum = reinterpret_cast<double*>(scratch.data());
    float* shift = reinterpret_cast<float*>(sum + outputCount_);
    std::fill_n(shift, outputCount_, -std::numeric_limits<float>::infinity());
    std::fill_n(sum, outputCount_, 0.0);
    Walk(nest_, [&](int64_t length, const int64_t* offset) {
      const int64_t step = nest_.InnerStride(1);
      for (int64_t i = 0; i < length; ++i) {
        float& s = shift[offset[1] + i * step];
        s = Maximum::Fold(s, in[offset[0] + i]);
      }
    });
    // An infinite or NaN maximum is the result by itself; shifting by it would give NaN.
    for (int64_t i = 0; i < outputCount_; ++i) {
      if (!std::isfinite(shift[i])) shift[i] = 0;
    }
    Walk(nest_, [&](int64_t length, const int64_t* offset) {
      const int64_t step = nest_.InnerStride(1);
      for (int64_t i = 0; i < length; ++i) {
        const int64_t o = offset[1] + i * step;
        sum[o] += std::exp(static_cast<double>(in[offset[0] + i]) - shift[o]);
      }
    });
    for (int64_t i = 0; i < outputCount_; ++i) {
      out[i] = static_cast<float>(shift[i] + std::log(sum[i]));
    }
  }

 private:
  LoopNest nest_;
  int64_t outputCount_;
};

// ---- Axes, from the attribute or (ReduceSum from opset 13) from an operand known at load.

enum class AxesFrom : uint8_t { ATTRIBUTE, OPERAND };

// Returns which dimensions are reduced, or an empty list when the node reduces nothing.
std::vector<bool> ReducedAxes(const PrepareContext& context, AxesFrom from, int64_t rank) {
  std::vector<int64_t> axes;
  if (from == AxesFrom::ATTRIBUTE) {
    axes = context.Ints("axes");
  } else if (context.InputCount() > 1 && context.HasInput(1)) {
    axes = context.ConstantInts(1);
  }
  if (axes.empty() && from == AxesFrom::OPERAND && context.Int("noop_with_empty_axes", 0) != 0) {
    return {};
  }
  std::vector<bool> reduced(static_cast<size_t>(rank), axes.empty());
  for (const int64_t axis : axes) reduced[PrepareContext::NormalizeAxis(axis, rank)] = true;
  return reduced;
}

struct Plan {
  LoopNest nest;
  int64_t outputCount = 0;
  int64_t reducedCount = 0;
};

// Checks the node and declares its output. Returns nothing when the output is the input itself.
std::optional<Plan> PlanReduction(PrepareContext& context, AxesFrom from, bool integers) {
  const ValueInfo& x = context.Input(0);
  // Held as floats or INT64 only; narrower integers are not read here yet.
  if ((x.type != DataType::FLOAT && x.type != DataType::INT64) ||
      (x.type == DataType::INT64 && !integers)) {
    PrepareContext::Refuse(std::string("elements of type ") + TypeName(x.type) +
                           " are not supported");
  }
  CheckLoopRank(x.shape);
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  const std::vector<bool> reduced = ReducedAxes(context, from, rank);
  if (reduced.empty()) {
    context.SetOutputAlias(0, 0, x.shape);
    return std::nullopt;
  }
  const bool keep = context.Int("keepdims", 1) != 0;
  Shape shape;
  bool flags[kMaxLoopRank] = {};
  Plan plan;
  plan.outputCount = 1;
  for (int64_t d = 0; d < rank; ++d) {
    flags[d] = reduced[d];
    if (!reduced[d]) plan.outputCount *= x.shape[d];
    if (!reduced[d] || keep) shape.push_back(reduced[d] ? 1 : x.shape[d]);
  }
  const int64_t inputCount = ElementCount(x.shape);
  plan.reducedCount = plan.outputCount == 0 ? 0 : inputCount / plan.outputCount;
  plan.nest = ReductionNest(x.shape, std::span(flags, rank));
  context.SetOutput(0, x.type, std::move(shape));
  context.AddWork(inputCount);
  return plan;
}

template <class Reducer, AxesFrom kFrom>
std::unique_ptr<Step> PrepareReduce(PrepareContext& context) {
  const std::optional<Plan> plan = PlanReduction(context, kFrom, Reducer::kIntegers);
  if (!plan) return nullptr;
  const auto make = [&]<class T>(T*) -> std::unique_ptr<Step> {
    context.RequestScratch(ReduceStep<Reducer, T>::ScratchBytes(plan->outputCount));
    return std::make_unique<ReduceStep<Reducer, T>>(plan->nest, plan->outputCount,
                                                    plan->reducedCount);
  };
  if constexpr (Reducer::kIntegers) {
    if (context.Input(0).type == DataType::INT64) return make(static_cast<int64_t*>(nullptr));
  }
  return make(static_cast<float*>(nullptr));
}

template <AxesFrom kFrom>
std::unique_ptr<Step> PrepareLogSumExp(PrepareContext& context) {
  const std::optional<Plan> plan = PlanReduction(context, kFrom, false);
  if (!plan) return nullptr;
  context.RequestScratch(LogSumExpStep::ScratchBytes(plan->outputCount));
  return std::make_unique<LogSumExpStep>(plan->nest, plan->outputCount);
}

constexpr AxesFrom kAttribute = AxesFrom::ATTRIBUTE;

constexpr OperatorEntry kOperators[] = {
    {"ReduceSum", PrepareReduce<Sum, kAttribute>, 1, 12},
    {"ReduceSum", PrepareReduce<Sum, AxesFrom::OPERAND>, 13},
    {"ReduceMean", PrepareReduce<Mean, kAttribute>},
    {"ReduceMax", PrepareReduce<Maximum, kAttribute>},
    {"ReduceMin", PrepareReduce<Minimum, kAttribute>},
    {"ReduceProd", PrepareReduce<Product, kAttribute>},
    {"ReduceL1", PrepareReduce<L1, kAttribute>},
    {"ReduceL2", PrepareReduce<L2, kAttribute>},
    {"ReduceSumSquare", PrepareReduce<SumSquare, kAttribute>},
    {"ReduceLogSum", PrepareReduce<LogSum, kAttribute>},
    {"ReduceLogSumExp", PrepareLogSumExp<kAttribute>},
};

}  // namespace

std::span<const OperatorEntry> ReductionOperators() { return kOperators; }

}  // namespace ns_qim::runtime
