// Arithmetic on broadcast operands: the four operations, remainders, powers, PRelu, and the
// variadic Max, Min, Sum and Mean.
//
// Integer arithmetic wraps at 64 bits instead of overflowing, and division by zero gives zero:
// a graph cannot make a step misbehave, whatever its values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

int64_t Wrap(uint64_t x) { return static_cast<int64_t>(x); }
uint64_t Bits(int64_t x) { return static_cast<uint64_t>(x); }

// A double as an integer, truncated toward zero and held within range; NaN gives zero.
int64_t Truncate(double x) {
  if (!(x == x)) return 0;
  if (x <= -0x1p63) return std::numeric_limits<int64_t>::min();
  if (x >= 0x1p63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

struct Numbers {
  static constexpr bool kFloats = true;
  static constexpr bool kIntegers = true;
  static constexpr bool kBools = false;
  template <class T>
  using Result = T;
};

struct Add : Numbers {
  float operator()(float a, float b) const { return a + b; }
  int64_t operator()(int64_t a, int64_t b) const { return Wrap(Bits(a) + Bits(b)); }
};

struct Sub : Numbers {
  float operator()(float a, float b) const { return a - b; }
  int64_t operator()(int64_t a, int64_t b) const { return Wrap(Bits(a) - Bits(b)); }
};

struct Mul : Numbers {
  float operator()(float a, float b) const { return a * b; }
  int64_t operator()(int64_t a, int64_t b) const { return Wrap(Bits(a) * Bits(b)); }
};

// Integers divide toward zero.
struct Div : Numbers {
  float operator()(float a, float b) const { return a / b; }
  int64_t operator()(int64_t a, int64_t b) const {
    if (b == 0) return 0;
    if (b == -1) return Wrap(0 - Bits(a));
    return a / b;
  }
};

// The remainder of a division toward zero: it has the sign of the dividend.
struct TruncatedMod : Numbers {
  float operator()(float a, float b) const { return std::fmod(a, b); }
  int64_t operator()(int64_t a, int64_t b) const { return b == 0 || b == -1 ? 0 : a % b; }
};

// The remainder of a division toward minus infinity: it has the sign of the divisor.
struct FlooredMod : Numbers {
  float operator()(float a, float b) const {
    const float r = std::fmod(a, b);
    return r != 0 && (r < 0) != (b < 0) ? r + b : r;
  }
  int64_t operator()(int64_t a, int64_t b) const {
    const int64_t r = TruncatedMod{}(a, b);
    return r != 0 && (r < 0) != (b < 0) ? r + b : r;
  }
};

// Either operand's NaN is the result.
struct Max : Numbers {
  float operator()(float a, float b) const { return a > b || a != a ? a : b; }
  int64_t operator()(int64_t a, int64_t b) const { return a > b ? a : b; }
};

struct Min : Numbers {
  float operator()(float a, float b) const { return a < b || a != a ? a : b; }
  int64_t operator()(int64_t a, int64_t b) const { return a < b ? a : b; }
};

// FLOAT as a sum of the halves, which the compiler vectorizes where it does not vectorize a choice.
struct PRelu : Numbers {
  float operator()(float x, float slope) const {
    return std::min(x, 0.0f) * slope + std::max(x, 0.0f);
  }
  int64_t operator()(int64_t x, int64_t slope) const { return x < 0 ? Mul{}(slope, x) : x; }
};

std::unique_ptr<Step> PrepareMod(PrepareContext& context) {
  return context.Int("fmod", 0) != 0 ? PrepareBinary<TruncatedMod>(context)
                                     : PrepareBinary<FlooredMod>(context);
}

std::unique_ptr<Step> PreparePRelu(PrepareContext& context) {
  if (context.InputCount() == 2 && !BroadcastsTo(context.Input(1).shape, context.Input(0).shape)) {
    PrepareContext::Refuse("a slope of shape " + ShapeText(context.Input(1).shape) +
                           " does not broadcast to the input's " +
                           ShapeText(context.Input(0).shape));
  }
  return PrepareBinary<PRelu>(context);
}

template <class Function, bool kDivide>
std::unique_ptr<Step> PrepareVariadic(PrepareContext& context) {
  if (context.InputCount() == 0) PrepareContext::Refuse("at least one operand is needed");
  const DataType type = context.Input(0).type;
  for (size_t k = 1; k < context.InputCount(); ++k) {
    if (context.Input(k).type != type) {
      PrepareContext::Refuse(std::string("operands of types ") + TypeName(type) + " and " +
                             TypeName(context.Input(k).type) + " do not combine");
    }
  }
  std::unique_ptr<Step> step;
  if (type == DataType::FLOAT)
    step = std::make_unique<VariadicStep<Function, float>>(Function{}, kDivide);
  if (type == DataType::INT64 && !kDivide) {
    step = std::make_unique<VariadicStep<Function, int64_t>>(Function{}, false);
  }
  if (!step) RefuseType(type);
  DeclareBroadcast(context, type);
  const int64_t passes = static_cast<int64_t>(context.InputCount()) - 1;
  if (passes > 1) {
    context.AddWork(
        ElementWork(context.OpType(), (passes - 1) * ElementCount(context.Input(0).shape)));
  }
  return step;
}

// ---- Pow: the exponent may have a type of its own, and a known scalar exponent that is a
// square or a root has a faster form with the same results.

int64_t IntegerPower(int64_t base, int64_t exponent) {
  if (exponent < 0) {
    // Only 1 and -1 have integer reciprocals; the rest round to zero, and so does 0.
    if (base == 1) return 1;
    if (base == -1) return exponent % 2 == 0 ? 1 : -1;
    return 0;
  }
  uint64_t result = 1;
  uint64_t square = Bits(base);
  for (uint64_t rest = Bits(exponent); rest != 0; rest >>= 1) {
    if (rest & 1) result *= square;
    square *= square;
  }
  return Wrap(result);
}

struct Power {
  float operator()(float base, float exponent) const { return std::pow(base, exponent); }
  float operator()(float base, int64_t exponent) const {
    return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
  }
  int64_t operator()(int64_t base, int64_t exponent) const { return IntegerPower(base, exponent); }
  int64_t operator()(int64_t base, float exponent) const {
    return Truncate(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
  }
};

struct Square {
  static constexpr bool kIntegers = false;
  float operator()(float x) const { return x * x; }
};
struct Same {
  static constexpr bool kIntegers = false;
  float operator()(float x) const { return x; }
};
// pow(x, 0.5) is sqrt(x) except at minus infinity.
struct SquareRoot {
  static constexpr bool kIntegers = false;
  float operator()(float x) const {
    return x == -std::numeric_limits<float>::infinity() ? -x : std::sqrt(x);
  }
};

// The faster form of a FLOAT base to a known scalar exponent that leaves the shape alone.
std::unique_ptr<Step> SimplePower(PrepareContext& context) {
  const ValueInfo& base = context.Input(0);
  const ValueInfo& exponent = context.Input(1);
  if (base.type != DataType::FLOAT || !exponent.constant || ElementCount(exponent.shape) != 1 ||
      exponent.shape.size() > base.shape.size()) {
    return nullptr;
  }
  const double value = exponent.type == DataType::FLOAT
                           ? exponent.constant->Data<float>()[0]
                           : static_cast<double>(exponent.constant->Data<int64_t>()[0]);
  if (value == 2) return PrepareUnary<Square>(context);
  if (value == 1) return PrepareUnary<Same>(context);
  if (value == 0.5) return PrepareUnary<SquareRoot>(context);
  return nullptr;
}

std::unique_ptr<Step> PreparePow(PrepareContext& context) {
  if (context.InputCount() != 2) PrepareContext::Refuse("two operands are needed");
  if (std::unique_ptr<Step> step = SimplePower(context)) return step;
  const DataType base = context.Input(0).type;
  const DataType exponent = context.Input(1).type;
  std::unique_ptr<Step> step;
  const auto make = [&]<class B, class E>(B*, E*) {
    if (base == TypeOf<B>() && exponent == TypeOf<E>()) {
      step = std::make_unique<BinaryStep<Power, B, E, B>>(Power{});
    }
  };
  make(static_cast<float*>(nullptr), static_cast<float*>(nullptr));
  make(static_cast<float*>(nullptr), static_cast<int64_t*>(nullptr));
  make(static_cast<int64_t*>(nullptr), static_cast<int64_t*>(nullptr));
  make(static_cast<int64_t*>(nullptr), static_cast<float*>(nullptr));
  if (!step) RefuseType(base == DataType::BOOL ? base : exponent);
  DeclareBroadcast(context, base);
  return step;
}

constexpr OperatorEntry kOperators[] = {
    {"Add", PrepareBinary<Add>, 7},
    {"Sub", PrepareBinary<Sub>, 7},
    {"Mul", PrepareBinary<Mul>, 7},
    {"Div", PrepareBinary<Div>, 7},
    {"Mod", PrepareMod, 10},
    {"Pow", PreparePow, 7},
    {"PRelu", PreparePRelu, 9},
    {"Max", PrepareVariadic<Max, false>, 8},
    {"Min", PrepareVariadic<Min, false>, 8},
    {"Sum", PrepareVariadic<Add, false>, 8},
    {"Mean", PrepareVariadic<Add, true>, 8},
};

}  // namespace

std::span<const OperatorEntry> ArithmeticOperators() { return kOperators; }

}  // namespace ns_qim::runtime
