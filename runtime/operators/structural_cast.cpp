// Cast between the graph's element types. Most values are held as FLOAT, INT64 or BOOL, so a
// cast to a narrower type keeps its values in the wider carrier: an integer cast wraps to the
// target's width, and a cast to FLOAT16, BFLOAT16 or DOUBLE rounds to that precision and stays a
// float. INT8 and UINT8 are held at their own width: an input of those (or of another narrow
// integer) is first widened to INT64, and a cast to them narrows the wrapped INT64 to bytes.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// Truncates toward zero and wraps modulo 2^64, from which narrower integers take their low bits.
// A float of 2^64 or more is a multiple of 2^41, so it wraps to 0; infinities follow it, and NaN,
// which has no integer value, is defined here to give 0 as well.
int64_t WrapToInt64(float value) {
  const float magnitude = std::fabs(value);
  if (!(magnitude < 0x1p64F)) return 0;
  if (magnitude < 0x1p63F) return static_cast<int64_t>(value);
  const auto low = static_cast<uint64_t>(magnitude);
  return static_cast<int64_t>(value < 0 ? uint64_t{0} - low : low);
}

template <int Bits, bool Signed>
int64_t Narrow(int64_t value) {
  if constexpr (Bits == 8) return Signed ? int64_t{int8_t(value)} : int64_t{uint8_t(value)};
  if constexpr (Bits == 16) return Signed ? int64_t{int16_t(value)} : int64_t{uint16_t(value)};
  if constexpr (Bits == 32) return Signed ? int64_t{int32_t(value)} : int64_t{uint32_t(value)};
  // Both 64-bit types keep every bit; a UINT64 from 2^63 up reads as negative in its carrier.
  return value;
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

// An integer rounded to `digits` significant bits, ties to even, in one rounding.
double RoundInteger(int64_t value, int digits) {
  const uint64_t magnitude = value < 0 ? uint64_t{0} - uint64_t(value) : uint64_t(value);
  const int length = 64 - std::countl_zero(magnitude);
  if (length <= digits) return static_cast<double>(value);
  const int shift = length - digits;
  uint64_t kept = magnitude >> shift;
  const uint64_t rest = magnitude & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1U))) ++kept;
  const double rounded = std::ldexp(static_cast<double>(kept), shift);
  return value < 0 ? -rounded : rounded;
}

float IntegerToHalf(int64_t value) {
  const double rounded = RoundInteger(value, 11);
  if (std::fabs(rounded) > 65504) return std::copysign(INFINITY, static_cast<float>(rounded));
  return static_cast<float>(rounded);
}

using Converter = void (*)(const void* input, void* output, int64_t count);

template <class From, class To, auto Rule>
void ConvertEach(const void* input, void* output, int64_t count) {
  const auto* from = static_cast<const From*>(input);
  auto* to = static_cast<To*>(output);
  for (int64_t i = 0; i < count; ++i) to[i] = Rule(from[i]);
}

// Booleans are single bytes of 0 or 1.
template <class To>
constexpr Converter kFromBool = ConvertEach<uint8_t, To, [](uint8_t v) { return To(v != 0); }>;
template <class From>
constexpr Converter kToBool = ConvertEach<From, uint8_t, [](From v) { return uint8_t(v != 0); }>;

template <int Bits, bool Signed>
constexpr Converter kFloatToInteger =
    ConvertEach<float, int64_t, [](float v) { return Narrow<Bits, Signed>(WrapToInt64(v)); }>;
template <int Bits, bool Signed>
constexpr Converter kIntegerToInteger = ConvertEach<int64_t, int64_t, Narrow<Bits, Signed>>;

// Where the carrier already holds the target's values, the converter is null and the output
// is an alias of the input.
struct Target {
  int64_t code;  // The element type's number in the graph format.
  DataType type;
  Converter fromFloat;
  Converter fromInteger;
  Converter fromBool;
};

template <int Bits, bool Signed>
constexpr Target IntegerTarget(int64_t code) {
  return {code, DataType::INT64, kFloatToInteger<Bits, Signed>,
          Bits == 64 ? nullptr : kIntegerToInteger<Bits, Signed>, kFromBool<int64_t>};
}

template <class From>
constexpr Converter kWiden = ConvertEach<From, int64_t, [](From v) { return int64_t{v}; }>;

// The converter that brings an integer held at its own width to INT64; null for INT64 itself.
Converter Widening(DataType type) {
  switch (type) {
    case DataType::INT8:
      return kWiden<int8_t>;
    case DataType::UINT8:
      return kWiden<uint8_t>;
    case DataType::INT16:
      return kWiden<int16_t>;
    case DataType::UINT16:
      return kWiden<uint16_t>;
    case DataType::INT32:
      return kWiden<int32_t>;
    case DataType::UINT32:
      return kWiden<uint32_t>;
    default:  // UINT64 keeps its bits in INT64.
      return nullptr;
  }
}

// The type a cast to `code` is held in where that is narrower than the target row's carrier.
DataType NarrowType(int64_t code) {
  if (code == 2) return DataType::UINT8;
  if (code == 3) return DataType::INT8;
  return DataType::INT64;
}

// Takes the low byte of each wrapped INT64, which is the INT8 or UINT8 value alike.
constexpr Converter kToBytes =
    ConvertEach<int64_t, uint8_t, [](int64_t v) { return static_cast<uint8_t>(v); }>;

const std::array kTargets = {
    Target{1, DataType::FLOAT, nullptr,
           ConvertEach<int64_t, float, [](int64_t v) { return static_cast<float>(v); }>,
           kFromBool<float>},
    IntegerTarget<8, false>(2),   // UINT8
    IntegerTarget<8, true>(3),    // INT8
    IntegerTarget<16, false>(4),  // UINT16
    IntegerTarget<16, true>(5),   // INT16
    IntegerTarget<32, true>(6),   // INT32
    IntegerTarget<64, true>(7),   // INT64
    Target{9, DataType::BOOL, kToBool<float>, kToBool<int64_t>, nullptr},
    Target{10, DataType::FLOAT, ConvertEach<float, float, RoundToHalf>,
           ConvertEach<int64_t, float, IntegerToHalf>, kFromBool<float>},
    // A float is exactly a double; an integer is rounded to a double, then stored as a float.
    Target{11, DataType::FLOAT, nullptr,
           ConvertEach<int64_t, float,
                       [](int64_t v) { return static_cast<float>(static_cast<double>(v)); }>,
           kFromBool<float>},
    IntegerTarget<32, false>(12),  // UINT32
    IntegerTarget<64, false>(13),  // UINT64
    Target{16, DataType::FLOAT, ConvertEach<float, float, RoundToBfloat>,
           ConvertEach<int64_t, float,
                       [](int64_t v) { return static_cast<float>(RoundInteger(v, 8)); }>,
           kFromBool<float>},
};

// Up to three conversions in turn: widening a narrow integer to INT64, the target row's, and
// narrowing to bytes. Those between them go through scratch.
class CastStep final : public Step {
 public:
  CastStep(std::array<Converter, 3> stages, int64_t count) : stages_(stages), count_(count) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const void* from = inputs[0].data;
    std::byte* buffer = scratch.data();
    const size_t last = stages_[2] ? 2 : stages_[1] ? 1 : 0;
    for (size_t i = 0; i <= last; ++i) {
      if (!stages_[i]) continue;
      void* to = i == last ? outputs[0].data : buffer;
      stages_[i](from, to, count_);
      from = to;
      buffer =
          buffer == scratch.data() ? scratch.data() + count_ * sizeof(int64_t) : scratch.data();
    }
  }

 private:
  std::array<Converter, 3> stages_;
  int64_t count_;
};

}  // namespace

std::unique_ptr<Step> PrepareCast(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  if (!context.FindAttribute("to")) PrepareContext::Refuse("attribute 'to' is missing");
  const int64_t code = context.Int("to", 0);
  const Target* target = nullptr;
  for (const Target& row : kTargets) {
    if (row.code == code) target = &row;
  }
  if (!target) {
    // STRING, the complex types and anything unknown.
    PrepareContext::Refuse("a cast to element type " + std::to_string(code) + " is not supported");
  }
  const Converter widen = IsInteger(input.type) ? Widening(input.type) : nullptr;
  const Converter convert = input.type == DataType::FLOAT ? target->fromFloat
                            : IsInteger(input.type)       ? target->fromInteger
                                                          : target->fromBool;
  const DataType type = NarrowType(code);
  const Converter narrow = type == DataType::INT64 ? nullptr : kToBytes;
  const DataType held = narrow ? type : target->type;
  const int64_t count = ElementCount(input.shape);
  // Bytes already of the target's type, as from a UINT8 to UINT8, need no step.
  const bool sameBytes = narrow && input.type == type;
  if ((!widen && !convert && !narrow) || sameBytes) {
    context.SetOutputAlias(0, 0, input.shape);
    return nullptr;
  }
  if (count == 0) {
    context.SetOutputConstant(0, Tensor(held, input.shape));
    return nullptr;
  }
  context.AddWork(count);
  context.SetOutput(0, held, input.shape);
  context.RequestScratch(static_cast<size_t>(count) * 2 * sizeof(int64_t));
  return std::make_unique<CastStep>(std::array{widen, convert, narrow}, count);
}

}  // namespace ns_qim::runtime::structural
