// Reductions over a set of axes: ReduceSum, ReduceMean, ReduceMax and their kin.
//
// FLOAT sums and products accumulate in double, integer ones in wrapping 64-bit unsigned
// arithmetic, whose low bits are those of the result wrapped at the element's width.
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

#include "runtime/element_types.h"
#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"

namespace ns_qim::runtime {
namespace {

template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;

// What a reduction accumulates in, how it folds an element or two partial results, and how it
// turns the accumulator and the number of elements into the result, for elements of kTypes.
struct Sum {
  static constexpr TypeSet kTypes = kFloatType | kWideIntegers;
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
    } else if constexpr (std::is_signed_v<T>) {
      return count == 0 ? T{0} : static_cast<T>(static_cast<int64_t>(static_cast<T>(a)) / count);
    } else {
      return count == 0 ? T{0} : static_cast<T>(static_cast<T>(a) / static_cast<uint64_t>(count));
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
    if constexpr (std::is_unsigned_v<T>) {
      return a + static_cast<A>(x);
    } else {
      return a + (x < 0 ? A{0} - static_cast<A>(x) : static_cast<A>(x));
    }
  }
};

struct L2 : SumSquare {
  static constexpr TypeSet kTypes = kFloatType;
  template <class T, class A>
  static T Finish(A a, int64_t) {
    return static_cast<T>(std::sqrt(a));
  }
};

struct LogSum : Sum {
  static constexpr TypeSet kTypes = kFloatType;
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
  static constexpr TypeSet kTypes =
      kFloatType | kWideIntegers | TypeBit(DataType::INT8) | TypeBit(DataType::UINT8);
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

// ---- Axes, from the attribute or from an operand known at load.

enum class AxesFrom : uint8_t { ATTRIBUTE, OPERAND };

// Returns which dimensions are reduced, or an empty list when the node reduces nothing.
std::vector<bool> ReducedAxes(const PrepareContext& context, AxesFrom from, int64_t rank) {
  std::vector<int64_t> axes;
  if (from == AxesFrom::ATTRIBUTE) {
    axes = context.Ints("axes");
  } else if (context.FindAttribute("axes")) {
    // Read as an operand, an attribute left from older opsets would be ignored.
    PrepareContext::Refuse("axes is an operand at opset " + std::to_string(context.Opset()) +
                           ", not an attribute");
  } else if (context.InputCount() > 1 && context.HasInput(1)) {
    axes = context.ConstantInts(1);
  }
  if (axes.empty() && from == AxesFrom::OPERAND && context.Int("noop_with_empty_axes", 0) != 0) {
    return {};
  }
  std::vector<bool> reduced(static_cast<size_t>(rank), axes.empty());
  for (const int64_t axis : PrepareContext::NormalizeAxes(axes, rank)) reduced[axis] = true;
  return reduced;
}

struct Plan {
  LoopNest nest;
  int64_t outputCount = 0;
  int64_t reducedCount = 0;
};

// Checks the node and declares its output. Returns nothing when the output is the input itself.
std::optional<Plan> PlanReduction(PrepareContext& context, AxesFrom from, TypeSet types) {
  const ValueInfo& x = context.Input(0);
  if (!Contains(types, x.type)) {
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
  const std::optional<Plan> plan = PlanReduction(context, kFrom, Reducer::kTypes);
  if (!plan) return nullptr;
  std::unique_ptr<Step> step;
  VisitType<Reducer::kTypes>(context.Input(0).type, [&]<class T>(T*) {
    context.RequestScratch(ReduceStep<Reducer, T>::ScratchBytes(plan->outputCount));
    step =
        std::make_unique<ReduceStep<Reducer, T>>(plan->nest, plan->outputCount, plan->reducedCount);
  });
  return step;
}

template <AxesFrom kFrom>
std::unique_ptr<Step> PrepareLogSumExp(PrepareContext& context) {
  const std::optional<Plan> plan = PlanReduction(context, kFrom, kFloatType);
  if (!plan) return nullptr;
  context.RequestScratch(LogSumExpStep::ScratchBytes(plan->outputCount));
  return std::make_unique<LogSumExpStep>(plan->nest, plan->outputCount);
}

// The axes became an operand of ReduceSum at opset 13 and of the others at 18.
constexpr AxesFrom kAttribute = AxesFrom::ATTRIBUTE;
constexpr AxesFrom kOperand = AxesFrom::OPERAND;

constexpr OperatorEntry kOperators[] = {
    {"ReduceSum", PrepareReduce<Sum, kAttribute>, 1, 12},
    {"ReduceSum", PrepareReduce<Sum, kOperand>, 13},
    {"ReduceMean", PrepareReduce<Mean, kAttribute>, 1, 17},
    {"ReduceMean", PrepareReduce<Mean, kOperand>, 18},
    {"ReduceMax", PrepareReduce<Maximum, kAttribute>, 1, 17},
    {"ReduceMax", PrepareReduce<Maximum, kOperand>, 18},
    {"ReduceMin", PrepareReduce<Minimum, kAttribute>, 1, 17},
    {"ReduceMin", PrepareReduce<Minimum, kOperand>, 18},
    {"ReduceProd", PrepareReduce<Product, kAttribute>, 1, 17},
    {"ReduceProd", PrepareReduce<Product, kOperand>, 18},
    {"ReduceL1", PrepareReduce<L1, kAttribute>, 1, 17},
    {"ReduceL1", PrepareReduce<L1, kOperand>, 18},
    {"ReduceL2", PrepareReduce<L2, kAttribute>, 1, 17},
    {"ReduceL2", PrepareReduce<L2, kOperand>, 18},
    {"ReduceSumSquare", PrepareReduce<SumSquare, kAttribute>, 1, 17},
    {"ReduceSumSquare", PrepareReduce<SumSquare, kOperand>, 18},
    {"ReduceLogSum", PrepareReduce<LogSum, kAttribute>, 1, 17},
    {"ReduceLogSum", PrepareReduce<LogSum, kOperand>, 18},
    {"ReduceLogSumExp", PrepareLogSumExp<kAttribute>, 1, 17},
    {"ReduceLogSumExp", PrepareLogSumExp<kOperand>, 18},
};

}  // namespace

std::span<const OperatorEntry> ReductionOperators() { return kOperators; }

}  // namespace ns_qim::runtime
