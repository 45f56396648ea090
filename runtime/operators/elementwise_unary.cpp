// Functions of one element: activations, rounding and the usual mathematical functions.
//
// Each is computed with the precise library function of float; none of them trades accuracy
// for speed. Comparisons are written so that a NaN passes through as it does in the reference.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include "runtime/operator.h"
#include "runtime/operators/activation_functions.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

struct FloatOnly {
  static constexpr TypeSet kTypes = kFloatType;
};
struct SignedNumber {
  static constexpr TypeSet kTypes = kFloatType | kSigned8To64;
};
struct AnyNumber {
  static constexpr TypeSet kTypes = kNumberTypes;
};

struct Relu : SignedNumber {
  template <class T>
  T operator()(T x) const {
    return x < 0 ? T{0} : x;
  }
};

// As a sum of the two halves, which the compiler vectorizes; a choice between alpha * x and x it
// does not. A NaN passes through min and max.
struct LeakyRelu : FloatOnly {
  float alpha;
  static LeakyRelu FromNode(const PrepareContext& node) { return {{}, node.Float("alpha", 0.01f)}; }
  float operator()(float x) const { return std::min(x, 0.0f) * alpha + std::max(x, 0.0f); }
};

struct Elu : FloatOnly {
  float alpha;
  static Elu FromNode(const PrepareContext& node) { return {{}, node.Float("alpha", 1.0f)}; }
  float operator()(float x) const { return x < 0 ? alpha * std::expm1(x) : x; }
};

struct Celu : FloatOnly {
  float alpha;
  static Celu FromNode(const PrepareContext& node) {
    const float alpha = node.Float("alpha", 1.0f);
    if (alpha == 0) PrepareContext::Refuse("alpha 0 is not supported");
    return {{}, alpha};
  }
  float operator()(float x) const { return x < 0 ? alpha * std::expm1(x / alpha) : x; }
};

struct Selu : FloatOnly {
  float alpha;
  float gamma;
  static Selu FromNode(const PrepareContext& node) {
    return {{},
            node.Float("alpha", 1.67326319217681884765625f),
            node.Float("gamma", 1.05070102214813232421875f)};
  }
  float operator()(float x) const { return x > 0 ? gamma * x : gamma * (alpha * std::expm1(x)); }
};

struct Sigmoid : FloatOnly {
  float operator()(float x) const { return LogisticSigmoid(x); }
};

// x * Sigmoid(x), as its two nodes compute it.
struct Swish : FloatOnly {
  float operator()(float x) const { return x * LogisticSigmoid(x); }
};

// Clamped to [0, 1] with the value first, so that a NaN stays one.
float UnitClamp(float x) { return std::max(std::min(x, 1.0f), 0.0f); }

struct HardSigmoid : FloatOnly {
  float alpha;
  float beta;
  static HardSigmoid FromNode(const PrepareContext& node) {
    return {{}, node.Float("alpha", 0.2f), node.Float("beta", 0.5f)};
  }
  float operator()(float x) const { return UnitClamp(alpha * x + beta); }
};

// The compiler vectorizes the clamp and the product in loops of their own but not together, so
// blocks of the input take two loops, through a buffer on the stack.
struct HardSwish : FloatOnly {
  static constexpr int64_t kBlock = 256;
  static float Factor(float x) { return UnitClamp(x * (1.0f / 6) + 0.5f); }
  float operator()(float x) const { return x * Factor(x); }
  void Block(const float* in, float* out, int64_t count) const {
    float factor[kBlock];
    for (int64_t start = 0; start < count; start += kBlock) {
      const int64_t length = std::min(kBlock, count - start);
      const float* x = in + start;
      for (int64_t i = 0; i < length; ++i) factor[i] = Factor(x[i]);
      for (int64_t i = 0; i < length; ++i) out[start + i] = x[i] * factor[i];
    }
  }
};

// From one exponential in double, which keeps the relative precision of small results and
// costs half of what the float library function does.
struct Tanh : FloatOnly {
  float operator()(float x) const { return HyperbolicTangent(x); }
};

struct Erf : FloatOnly {
  float operator()(float x) const { return std::erf(x); }
};

// log(1 + e^x) without overflow for large x.
struct Softplus : FloatOnly {
  float operator()(float x) const {
    return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
  }
};

struct Softsign : FloatOnly {
  float operator()(float x) const { return x / (1.0f + std::fabs(x)); }
};

struct Exp : FloatOnly {
  float operator()(float x) const { return std::exp(x); }
};

struct Log : FloatOnly {
  float operator()(float x) const { return std::log(x); }
};

struct Sqrt : FloatOnly {
  float operator()(float x) const { return std::sqrt(x); }
};

struct Sin : FloatOnly {
  float operator()(float x) const { return std::sin(x); }
};

struct Cos : FloatOnly {
  float operator()(float x) const { return std::cos(x); }
};

struct Reciprocal : FloatOnly {
  float operator()(float x) const { return 1.0f / x; }
};

// Integer negation wraps, as it does in two's complement hardware, instead of overflowing: the
// lowest value is its own negation.
struct Neg : SignedNumber {
  float operator()(float x) const { return -x; }
  template <class T>
  T operator()(T x) const {
    return WrapNegate(x);
  }
};

struct Abs : AnyNumber {
  float operator()(float x) const { return std::fabs(x); }
  template <class T>
  T operator()(T x) const {
    if constexpr (std::is_signed_v<T>) {
      return x < 0 ? WrapNegate(x) : x;
    } else {
      return x;
    }
  }
};

// Zero and NaN are their own sign.
struct Sign : AnyNumber {
  template <class T>
  T operator()(T x) const {
    if constexpr (std::is_unsigned_v<T>) {
      return x > 0 ? T{1} : T{0};
    } else {
      return x > 0 ? T{1} : x < 0 ? T{-1} : x;
    }
  }
};

struct Floor : FloatOnly {
  float operator()(float x) const { return std::floor(x); }
};

struct Ceil : FloatOnly {
  float operator()(float x) const { return std::ceil(x); }
};

// Halves go to the even neighbour: the default rounding mode, which the library never changes.
struct Round : FloatOnly {
  float operator()(float x) const { return std::rint(x); }
};

// ---- Clip, whose bounds are attributes before opset 11 and optional scalar operands from it.

template <class T>
class ClipStep final : public Step {
 public:
  // A bound that is an operand known only when the step runs is read from it then.
  ClipStep(T low, T high, bool lowOperand, bool highOperand)
      : low_(low), high_(high), lowOperand_(lowOperand), highOperand_(highOperand) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const T low = lowOperand_ ? *inputs[1].Data<const T>() : low_;
    const T high = highOperand_ ? *inputs[2].Data<const T>() : high_;
    const T* in = inputs[0].Data<const T>();
    T* out = outputs[0].Data<T>();
    const int64_t count = outputs[0].Count();
    // The input is compared first so that NaN passes; a low bound above the high one gives high.
    for (int64_t i = 0; i < count; ++i) out[i] = std::min(std::max(in[i], low), high);
  }

 private:
  T low_;
  T high_;
  bool lowOperand_;
  bool highOperand_;
};

// Reads bound `index` when the node has it: true when it is known only at run.
template <class T>
bool ClipBound(const PrepareContext& context, size_t index, DataType type, T& bound) {
  if (index >= context.InputCount() || !context.HasInput(index)) return false;
  const ValueInfo& info = context.Input(index);
  if (info.type != type || ElementCount(info.shape) != 1) {
    PrepareContext::Refuse("a bound must be a single value of the input's type, not " +
                           std::string(TypeName(info.type)) + " " + ShapeText(info.shape));
  }
  if (!info.constant) return true;
  bound = info.constant->Data<T>()[0];
  return false;
}

template <class T>
std::unique_ptr<Step> MakeClip(const PrepareContext& context, DataType type) {
  T low = std::numeric_limits<T>::lowest();
  T high = std::numeric_limits<T>::max();
  const bool lowOperand = ClipBound(context, 1, type, low);
  const bool highOperand = ClipBound(context, 2, type, high);
  return std::make_unique<ClipStep<T>>(low, high, lowOperand, highOperand);
}

std::unique_ptr<Step> PrepareClipWithAttributes(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) RefuseType(x.type);
  const float low = context.Float("min", std::numeric_limits<float>::lowest());
  const float high = context.Float("max", std::numeric_limits<float>::max());
  context.SetOutput(0, x.type, x.shape);
  context.SetLayoutFree();
  context.AddWork(ElementWork(context.OpType(), ElementCount(x.shape)));
  return std::make_unique<ClipStep<float>>(low, high, false, false);
}

std::unique_ptr<Step> PrepareClipWithOperands(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  std::unique_ptr<Step> step;
  VisitType<kNumberTypes>(x.type, [&]<class T>(T*) { step = MakeClip<T>(context, x.type); });
  if (!step) RefuseType(x.type);
  context.SetOutput(0, x.type, x.shape);
  context.SetLayoutFree();
  context.AddWork(ElementWork(context.OpType(), ElementCount(x.shape)));
  return step;
}

constexpr OperatorEntry kOperators[] = {
    {"Relu", PrepareUnary<Relu>, 6},
    {"LeakyRelu", PrepareUnary<LeakyRelu>, 6},
    {"Elu", PrepareUnary<Elu>, 6},
    {"Celu", PrepareUnary<Celu>, 12},
    {"Selu", PrepareUnary<Selu>, 6},
    {"Sigmoid", PrepareUnary<Sigmoid>, 6},
    {"HardSigmoid", PrepareUnary<HardSigmoid>, 6},
    {"HardSwish", PrepareUnary<HardSwish>, 14},
    // The standard has Swish from opset 24, beyond what a file may use here: only the join of a
    // value with its Sigmoid writes it, with the default slope of 1.
    {"Swish", PrepareUnary<Swish>, 24, 24},
    {"Tanh", PrepareUnary<Tanh>, 6},
    {"Erf", PrepareUnary<Erf>, 9},
    {"Softplus", PrepareUnary<Softplus>, 1},
    {"Softsign", PrepareUnary<Softsign>, 1},
    {"Exp", PrepareUnary<Exp>, 6},
    {"Log", PrepareUnary<Log>, 6},
    {"Sqrt", PrepareUnary<Sqrt>, 6},
    {"Sin", PrepareUnary<Sin>, 7},
    {"Cos", PrepareUnary<Cos>, 7},
    {"Reciprocal", PrepareUnary<Reciprocal>, 6},
    {"Neg", PrepareUnary<Neg>, 6},
    {"Abs", PrepareUnary<Abs>, 6},
    {"Sign", PrepareUnary<Sign>, 9},
    {"Floor", PrepareUnary<Floor>, 6},
    {"Ceil", PrepareUnary<Ceil>, 6},
    {"Round", PrepareUnary<Round>, 11},
    {"Clip", PrepareClipWithAttributes, 6, 10},
    {"Clip", PrepareClipWithOperands, 11},
};

}  // namespace

std::span<const OperatorEntry> UnaryOperators() { return kOperators; }

}  // namespace ns_qim::runtime
