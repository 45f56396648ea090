// Cast between the graph's element types. Integers and booleans are held at their own width;
// a cast to FLOAT16, BFLOAT16 or DOUBLE rounds to that precision and stays a float.
#include <bit>
#include <cmath>
#include <string>
#include <type_traits>

#include "runtime/element_types.h"
#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// Truncates toward zero and wraps modulo 2^64, from which narrower integers take their low bits:
// a cast of a float outside the target's range is then defined, and gives what a cast to a wide
// integer followed by a narrowing gives. Magnitudes of 2^64 and more, the infinities and NaN,
// which has no integer value, are defined to give 0.
uint64_t WrapToBits(float value) {
  const float magnitude = std::fabs(value);
  if (!(magnitude < 0x1p64F)) return 0;
  if (magnitude < 0x1p63F) return static_cast<uint64_t>(static_cast<int64_t>(value));
  const auto low = static_cast<uint64_t>(magnitude);
  return value < 0 ? uint64_t{0} - low : low;
}

// To the nearest half, ties to even, with overflow to infinity; halves below 2^-14 are the
// subnormal multiples of 2^-24.
float RoundToHalf(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = bits & 0x80000000U;
  uint32_t magnitude = bits ^ sign;
  if (magnitude >= 0x7F800000U) return value;  // Infinities and NaN.
  // 65520 lies halfway between the largest half, 65504, and the next power of two.
  if (magnitude >= 0x477FF000U) return std::bit_cast<float>(sign | 0x7F800000U);
  if (magnitude >= 0x38800000U) {
    // A normal half keeps the top 10 of the float's 23 mantissa bits.
    magnitude += 0xFFFU + ((magnitude >> 13) & 1U);
    return std::bit_cast<float>(sign | (magnitude & ~0x1FFFU));
  }
  const uint32_t exponent = magnitude >> 23;
  uint32_t quanta = 0;  // Multiples of 2^-24.
  if (exponent != 0 && 126 - exponent <= 24) {
    const uint32_t mantissa = (magnitude & 0x7FFFFFU) | 0x800000U;
    const uint32_t shift = 126 - exponent;
    const uint32_t rest = mantissa & ((1U << shift) - 1);
    const uint32_t half = 1U << (shift - 1);
    quanta = mantissa >> shift;
    if (rest > half || (rest == half && (quanta & 1U))) ++quanta;
  }
  return std::copysign(static_cast<float>(quanta) * 0x1p-24F, value);
}

// The top 16 bits of the float, rounded to nearest, ties to even; overflow reaches infinity.
float RoundToBfloat(float value) {
  if (std::isnan(value)) return value;
  uint32_t bits = std::bit_cast<uint32_t>(value);
  bits += 0x7FFFU + ((bits >> 16) & 1U);
  return std::bit_cast<float>(bits & 0xFFFF0000U);
}

// An integer of 32 or 64 bits rounded to `digits` significant bits, ties to even, in one
// rounding.
template <class T>
double RoundInteger(T value, int digits) {
  bool negative = false;
  auto magnitude = static_cast<uint64_t>(value);
  if constexpr (std::is_signed_v<T>) {
    negative = value < 0;
    if (negative) magnitude = uint64_t{0} - magnitude;
  }
  const int length = 64 - std::countl_zero(magnitude);
  if (length <= digits) return negative ? -static_cast<double>(magnitude) : double(magnitude);
  const int shift = length - digits;
  uint64_t kept = magnitude >> shift;
  const uint64_t rest = magnitude & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1U))) ++kept;
  const double rounded = std::ldexp(static_cast<double>(kept), shift);
  return negative ? -rounded : rounded;
}

template <class T>
float IntegerToHalf(T value) {
  const double rounded = RoundInteger(value, 11);
  if (std::fabs(rounded) > 65504) return std::copysign(INFINITY, static_cast<float>(rounded));
  return static_cast<float>(rounded);
}

// The precision that a FLOAT result is rounded to.
enum class Rounding : uint8_t { FLOAT, HALF, BFLOAT, DOUBLE };

template <class To, Rounding kRounding, class From>
To ConvertOne(From value) {
  if constexpr (std::is_same_v<To, Bool>) {
    return value != From{0};  // NaN is true, as every other nonzero value.
  } else if constexpr (std::is_same_v<From, Bool>) {
    return static_cast<To>(value ? 1 : 0);
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, float>) {
    if constexpr (kRounding == Rounding::HALF) return RoundToHalf(value);
    if constexpr (kRounding == Rounding::BFLOAT) return RoundToBfloat(value);
    return value;  // A float is exactly a double.
  } else if constexpr (std::is_same_v<To, float> && sizeof(From) <= 2) {
    // Exact as a float, so that rounding it from there is the only rounding.
    return ConvertOne<float, kRounding, float>(static_cast<float>(value));
  } else if constexpr (std::is_same_v<To, float>) {
    if constexpr (kRounding == Rounding::HALF) return IntegerToHalf(value);
    if constexpr (kRounding == Rounding::BFLOAT) return static_cast<float>(RoundInteger(value, 8));
    // An integer is rounded to a double, then stored as a float.
    if constexpr (kRounding == Rounding::DOUBLE) {
      return static_cast<float>(static_cast<double>(value));
    }
    return static_cast<float>(value);
  } else if constexpr (std::is_same_v<From, float>) {
    return static_cast<To>(WrapToBits(value));
  } else {
    return static_cast<To>(value);  // A narrower integer keeps the low bits.
  }
}

using Converter = void (*)(const void* input, void* output, int64_t count);

template <class From, class To, Rounding kRounding>
void ConvertEach(const void* input, void* output, int64_t count) {
  const auto* from = static_cast<const From*>(input);
  auto* to = static_cast<To*>(output);
  for (int64_t i = 0; i < count; ++i) to[i] = ConvertOne<To, kRounding, From>(from[i]);
}

struct Target {
  int64_t code;  // The element type's number in the graph format.
  DataType type;
  Rounding rounding = Rounding::FLOAT;
};

constexpr Target kTargets[] = {
    {1, DataType::FLOAT},
    {2, DataType::UINT8},
    {3, DataType::INT8},
    {4, DataType::UINT16},
    {5, DataType::INT16},
    {6, DataType::INT32},
    {7, DataType::INT64},
    {9, DataType::BOOL},
    {10, DataType::FLOAT, Rounding::HALF},
    {11, DataType::FLOAT, Rounding::DOUBLE},
    {12, DataType::UINT32},
    {13, DataType::UINT64},
    {16, DataType::FLOAT, Rounding::BFLOAT},
};

Converter ConverterOf(DataType from, const Target& target) {
  Converter converter = nullptr;
  VisitType<kAllTypes>(from, [&]<class F>(F*) {
    VisitType<kAllTypes>(target.type, [&]<class T>(T*) {
      if constexpr (std::is_same_v<T, float>) {
        switch (target.rounding) {
          case Rounding::FLOAT:
            converter = ConvertEach<F, T, Rounding::FLOAT>;
            break;
          case Rounding::HALF:
            converter = ConvertEach<F, T, Rounding::HALF>;
            break;
          case Rounding::BFLOAT:
            converter = ConvertEach<F, T, Rounding::BFLOAT>;
            break;
          case Rounding::DOUBLE:
            converter = ConvertEach<F, T, Rounding::DOUBLE>;
            break;
        }
      } else {
        converter = ConvertEach<F, T, Rounding::FLOAT>;
      }
    });
  });
  return converter;
}

class CastStep final : public Step {
 public:
  CastStep(Converter convert, int64_t count) : convert_(convert), count_(count) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    convert_(inputs[0].data, outputs[0].data, count_);
  }

 private:
  Converter convert_;
  int64_t count_;
};

// The element types that a cast may name but the runtime does not hold, by their codes.
struct UnheldType {
  int64_t code;
  std::string_view name;
};
constexpr UnheldType kUnheldTypes[] = {
    {8, "STRING"},          {14, "COMPLEX64"},      {15, "COMPLEX128"},
    {17, "FLOAT8E4M3FN"},   {18, "FLOAT8E4M3FNUZ"}, {19, "FLOAT8E5M2"},
    {20, "FLOAT8E5M2FNUZ"}, {21, "UINT4"},          {22, "INT4"},
};

std::string TypeCodeName(int64_t code) {
  for (const UnheldType& row : kUnheldTypes) {
    if (row.code == code) return std::to_string(code) + " (" + std::string(row.name) + ")";
  }
  return std::to_string(code);
}

}  // namespace

// The saturate attribute of opset 19 concerns only the 8-bit float types, which are refused.
std::unique_ptr<Step> PrepareCast(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  if (!context.FindAttribute("to")) PrepareContext::Refuse("attribute 'to' is missing");
  const int64_t code = context.Int("to", 0);
  const Target* target = nullptr;
  for (const Target& row : kTargets) {
    if (row.code == code) target = &row;
  }
  if (!target) {
    PrepareContext::Refuse("a cast to element type " + TypeCodeName(code) + " is not supported");
  }
  // A type that already holds the target's values needs no step: its output is the input.
  const bool rounds = target->rounding == Rounding::HALF || target->rounding == Rounding::BFLOAT;
  if (input.type == target->type && !rounds) {
    context.SetOutputAlias(0, 0, input.shape);
    return nullptr;
  }
  const Converter convert = ConverterOf(input.type, *target);
  const int64_t count = ElementCount(input.shape);
  if (count == 0) {
    context.SetOutputConstant(0, Tensor(target->type, input.shape));
    return nullptr;
  }
  context.AddWork(count);
  context.SetOutput(0, target->type, input.shape);
  return std::make_unique<CastStep>(convert, count);
}

}  // namespace ns_qim::runtime::structural
