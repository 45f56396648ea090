// The inverse and hyperbolic trigonometric functions, the tests for NaN and infinity, and the two
// thresholding activations.
//
// Each function is the float function of the C library, which is accurate to an ulp or two on
// its whole domain; outside the domain (acosh below 1, atanh beyond +-1) it gives NaN, and at
// atanh(+-1) an infinity, as the float64 reference does.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

struct Acos {
  float operator()(float x) const { return std::acos(x); }
};

struct Asin {
  float operator()(float x) const { return std::asin(x); }
};

struct Atan {
  float operator()(float x) const { return std::atan(x); }
};

struct Tan {
  float operator()(float x) const { return std::tan(x); }
};

struct Acosh {
  float operator()(float x) const { return std::acosh(x); }
};

struct Asinh {
  float operator()(float x) const { return std::asinh(x); }
};

struct Atanh {
  float operator()(float x) const { return std::atanh(x); }
};

struct Cosh {
  float operator()(float x) const { return std::cosh(x); }
};

struct Sinh {
  float operator()(float x) const { return std::sinh(x); }
};

// y = x above alpha and 0 elsewhere; a NaN fails the comparison and gives 0.
struct ThresholdedRelu {
  float alpha;
  static ThresholdedRelu FromNode(const PrepareContext& node) {
    return {node.Float("alpha", 1.0f)};
  }
  float operator()(float x) const { return x > alpha ? x : 0.0f; }
};

// Values within [-lambd, lambd] become 0; the others move toward 0 by `bias`.
struct Shrink {
  float bias;
  float lambd;
  static Shrink FromNode(const PrepareContext& node) {
    return {node.Float("bias", 0.0f), node.Float("lambd", 0.5f)};
  }
  float operator()(float x) const { return x < -lambd ? x + bias : x > lambd ? x - bias : 0.0f; }
};

struct IsNaN {
  Bool operator()(float x) const { return std::isnan(x) ? 1 : 0; }
};

struct IsInf {
  bool negative;
  bool positive;
  static IsInf FromNode(const PrepareContext& node) {
    return {node.Int("detect_negative", 1) != 0, node.Int("detect_positive", 1) != 0};
  }
  Bool operator()(float x) const { return std::isinf(x) && (x > 0 ? positive : negative) ? 1 : 0; }
};

// A function of FLOAT elements, whose result is of type Out: FLOAT, or BOOL for the tests.
template <class Function, class Out = float>
std::unique_ptr<Step> PrepareFloatFunction(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) RefuseType(x.type);
  const Function function = FunctionOf<Function>(context);
  context.SetOutput(0, TypeOf<Out>(), x.shape);
  context.SetLayoutFree();
  context.AddWork(ElementWork(context.OpType(), ElementCount(x.shape)));
  return std::make_unique<UnaryStep<Function, float, Out>>(function);
}

constexpr int kLastOpset = 21;

constexpr OperatorEntry kOperators[] = {
    {"Acos", PrepareFloatFunction<Acos>, 7, kLastOpset},
    {"Asin", PrepareFloatFunction<Asin>, 7, kLastOpset},
    {"Atan", PrepareFloatFunction<Atan>, 7, kLastOpset},
    {"Tan", PrepareFloatFunction<Tan>, 7, kLastOpset},
    {"Acosh", PrepareFloatFunction<Acosh>, 9, kLastOpset},
    {"Asinh", PrepareFloatFunction<Asinh>, 9, kLastOpset},
    {"Atanh", PrepareFloatFunction<Atanh>, 9, kLastOpset},
    {"Cosh", PrepareFloatFunction<Cosh>, 9, kLastOpset},
    {"Sinh", PrepareFloatFunction<Sinh>, 9, kLastOpset},
    {"ThresholdedRelu", PrepareFloatFunction<ThresholdedRelu>, 10, kLastOpset},
    {"Shrink", PrepareFloatFunction<Shrink>, 9, kLastOpset},
    // Later versions of the tests admit more input types, none of which the runtime holds.
    {"IsNaN", PrepareFloatFunction<IsNaN, Bool>, 9, kLastOpset},
    {"IsInf", PrepareFloatFunction<IsInf, Bool>, 10, kLastOpset},
};

}  // namespace

std::span<const OperatorEntry> MoreElementwiseOperators() { return kOperators; }

}  // namespace ns_qim::runtime
