// Arithmetic on broadcast operands: the four operations, remainders, powers, PRelu, and the
// variadic Max, Min, Sum and Mean.
//
// Integer arithmetic wraps at the width of its type instead of overflowing, and division by zero
// gives zero, as does the remainder: a graph cannot make a step misbehave, whatever its values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

// A double as an integer of type T, truncated toward zero and held within T's range; NaN gives
// zero. Only the powers of integers with a float exponent come through here.
template <class T>
T Truncate(double x) {
  if (!(x == x)) return 0;
  // Both bounds are powers of two or one less, so the comparisons are exact in double.
  if (x <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (x >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

struct Numbers {
  static constexpr TypeSet kTypes = kNumberTypes;
  template <class T>
  using Result = T;
};

struct Add : Numbers {
  static constexpr bool kSignFree = true;
  float operator()(float a, float b) const { return a + b; }
  template <class T>
  T operator()(T a, T b) const {
    return WrapAdd(a, b);
  }
};

struct Sub : Numbers {
  static constexpr bool kSignFree = true;
  float operator()(float a, float b) const { return a - b; }
  template <class T>
  T operator()(T a, T b) const {
    return WrapSub(a, b);
  }
};

struct Mul : Numbers {
  static constexpr bool kSignFree = true;
  float operator()(float a, float b) const { return a * b; }
  template <class T>
  T operator()(T a, T b) const {
    return WrapMul(a, b);
  }
};

// Integers divide toward zero. The one quotient that does not fit, the lowest value over -1,
// wraps to itself.
struct Div : Numbers {
  float operator()(float a, float b) const { return a / b; }
  template <class T>
  T operator()(T a, T b) const {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == -1) return WrapNegate(a);
    }
    return static_cast<T>(a / b);
  }
};

// The remainder of a division toward zero: it has the sign of the dividend.
struct TruncatedMod : Numbers {
  float operator()(float a, float b) const { return std::fmod(a, b); }
  template <class T>
  T operator()(T a, T b) const {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == -1) return 0;
    }
    return static_cast<T>(a % b);
  }
};

// The remainder of a division toward minus infinity: it has the sign of the divisor. Where the
// signs differ |r + b| < |b|, so the sum fits.
struct FlooredMod : Numbers {
  float operator()(float a, float b) const {
    const float r = std::fmod(a, b);
    return r != 0 && (r < 0) != (b < 0) ? r + b : r;
  }
  template <class T>
  T operator()(T a, T b) const {
    const T r = TruncatedMod{}(a, b);
    if constexpr (std::is_signed_v<T>) {
      if (r != 0 && (r < 0) != (b < 0)) return static_cast<T>(r + b);
    }
    return r;
  }
};

// Either operand's NaN is the result.
struct Max : Numbers {
  float operator()(float a, float b) const { return a > b || a != a ? a : b; }
  template <class T>
  T operator()(T a, T b) const {
    return a > b ? a : b;
  }
};

struct Min : Numbers {
  float operator()(float a, float b) const { return a < b || a != a ? a : b; }
  template <class T>
  T operator()(T a, T b) const {
    return a < b ? a : b;
  }
};

// FLOAT as a sum of the halves, which the compiler vectorizes where it does not vectorize a choice.
struct PRelu {
  static constexpr TypeSet kTypes = kFloatType | kWideIntegers;
  template <class T>
  using Result = T;
  float operator()(float x, float slope) const {
    return std::min(x, 0.0f) * slope + std::max(x, 0.0f);
  }
  template <class T>
  T operator()(T x, T slope) const {
    if constexpr (std::is_signed_v<T>) {
      if (x < 0) return WrapMul(slope, x);
    }
    return x;
  }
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
  // Sum and Mean take floats; Max and Min any number.
  constexpr TypeSet kTypes = std::is_same_v<Function, Add> ? kFloatType : kNumberTypes;
  if (context.InputCount() == 0) PrepareContext::Refuse("at least one operand is needed");
  const DataType type = context.Input(0).type;
  for (size_t k = 1; k < context.InputCount(); ++k) {
    if (context.Input(k).type != type) {
      PrepareContext::Refuse(std::string("operands of types ") + TypeName(type) + " and " +
                             TypeName(context.Input(k).type) + " do not combine");
    }
  }
  // Before opset 8 the operands do not broadcast; a graph that relies on it is not of that time.
  for (size_t k = 1; k < context.InputCount() && context.Opset() < 8; ++k) {
    if (context.Input(k).shape != context.Input(0).shape) {
      PrepareContext::Refuse("operands of different shapes do not broadcast before opset 8");
    }
  }
  std::unique_ptr<Step> step;
  VisitType<kTypes>(type, [&]<class T>(T*) {
    step = std::make_unique<VariadicStep<Function, ComputedType<Function, T>>>(Function{}, kDivide);
  });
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

// Wraps at B's width as repeated multiplication would.
template <class B, class E>
B IntegerPower(B base, E exponent) {
  if constexpr (std::is_signed_v<E>) {
    if (exponent < 0) {
      // Only 1 and -1 have integer reciprocals; the rest round to zero, and so does 0.
      if (base == 1) return 1;
      if constexpr (std::is_signed_v<B>) {
        if (base == -1) return exponent % 2 == 0 ? 1 : -1;
      }
      return 0;
    }
  }
  B result = 1;
  B square = base;
  for (auto rest = static_cast<std::make_unsigned_t<E>>(exponent); rest != 0; rest >>= 1) {
    if (rest & 1U) result = WrapMul(result, square);
    square = WrapMul(square, square);
  }
  return result;
}

struct Power {
  float operator()(float base, float exponent) const { return std::pow(base, exponent); }
  template <class E>
  float operator()(float base, E exponent) const {
    return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
  }
  template <class B, class E>
  B operator()(B base, E exponent) const {
    if constexpr (std::is_same_v<E, float>) {
      return Truncate<B>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
    } else {
      return IntegerPower(base, exponent);
    }
  }
};

struct Square {
  static constexpr TypeSet kTypes = kFloatType;
  float operator()(float x) const { return x * x; }
};
struct Same {
  static constexpr TypeSet kTypes = kFloatType;
  float operator()(float x) const { return x; }
};
// pow(x, 0.5) is sqrt(x) except at minus infinity.
struct SquareRoot {
  static constexpr TypeSet kTypes = kFloatType;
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
  const double value =
      exponent.type == DataType::FLOAT
          ? exponent.constant->Data<float>()[0]
          : static_cast<double>(IntegerAt(exponent.type, exponent.constant->bytes.data(), 0));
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
  // The base is a float or an integer of 32 or 64 bits; the exponent any number.
  constexpr TypeSet kBases = kFloatType | TypeBit(DataType::INT32) | TypeBit(DataType::INT64);
  std::unique_ptr<Step> step;
  VisitType<kBases>(base, [&]<class B>(B*) {
    VisitType<kNumberTypes>(exponent, [&]<class E>(E*) {
      step = std::make_unique<BinaryStep<Power, B, E, B>>(Power{});
    });
  });
  if (!step) RefuseType(Contains(kBases, base) ? exponent : base);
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
    {"PRelu", PreparePRelu, 7},
    {"Max", PrepareVariadic<Max, false>, 6},
    {"Min", PrepareVariadic<Min, false>, 6},
    {"Sum", PrepareVariadic<Add, false>, 6},
    {"Mean", PrepareVariadic<Add, true>, 6},
};

}  // namespace

std::span<const OperatorEntry> ArithmeticOperators() { return kOperators; }

}  // namespace ns_qim::runtime
