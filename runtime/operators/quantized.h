// What the quantized operators share: the integer types they take and give, the checks of their
// scales and zero points, and the rounding back to integers.
//
// Rounding is to nearest with ties to even, and saturation clamps to the type's range.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/operator.h"

namespace ns_qim::runtime {

std::unique_ptr<Step> PrepareQuantizeLinear(PrepareContext& context);
std::unique_ptr<Step> PrepareDequantizeLinear(PrepareContext& context);
std::unique_ptr<Step> PrepareDynamicQuantizeLinear(PrepareContext& context);
std::unique_ptr<Step> PrepareQLinearConv(PrepareContext& context);
std::unique_ptr<Step> PrepareConvInteger(PrepareContext& context);
std::unique_ptr<Step> PrepareQLinearMatMul(PrepareContext& context);
std::unique_ptr<Step> PrepareMatMulInteger(PrepareContext& context);

namespace quantized {

// A type that quantized values are held in, with the range that saturation clamps to.
struct IntegerRange {
  DataType type;
  int32_t lo;
  int32_t hi;
};

// The range of INT8, UINT8, INT16 or UINT16; null for any other type.
const IntegerRange* FindRange(DataType type);

// The name of a type for a refusal.
std::string TypeText(DataType type);

// Refuses input `index` unless it is of INT8 or UINT8, naming `role` and the type it has.
void RequireEightBit(const PrepareContext& context, size_t index, std::string_view role);

// Refuses input `index` unless it is of floats; `role` names it.
void RequireFloat(const PrepareContext& context, size_t index, std::string_view role);

// Refuses input `index` unless it holds one element; `role` names it.
void RequireScalar(const PrepareContext& context, size_t index, std::string_view role);

// An optional operand, which a node that lists fewer operands leaves out of `inputs`.
inline TensorView OptionalInput(std::span<const TensorView> inputs, size_t index) {
  return index < inputs.size() ? inputs[index] : TensorView{};
}

// The element `index` of an INT8 or UINT8 operand, widened.
inline int32_t ByteAt(const TensorView& view, int64_t index) {
  return view.type == DataType::INT8 ? int32_t{view.Data<const int8_t>()[index]}
                                     : int32_t{view.Data<const uint8_t>()[index]};
}

// The zero point of an optional operand, 0 where the node leaves it out.
inline int32_t ZeroPointAt(const TensorView& view, int64_t index) {
  return view.data ? ByteAt(view, index) : 0;
}

// An accumulated product brought to the output's scale: `value` times `multiplier` in double, then
// the zero point added, then clamped to the range and rounded. Each step in that order, in double,
// decides which values are ties.
inline int32_t Requantize(int32_t value, float multiplier, int32_t zeroPoint,
                          const IntegerRange& range) {
  double scaled = static_cast<double>(value) * static_cast<double>(multiplier) + zeroPoint;
  // Comparisons rather than std::clamp, which the compiler keeps as branches.
  const auto lo = static_cast<double>(range.lo);
  const auto hi = static_cast<double>(range.hi);
  scaled = scaled < lo ? lo : scaled;
  scaled = scaled > hi ? hi : scaled;
  // Sums with 1.5 * 2^52 lie in [2^52, 2^53), where doubles have no bit below the units, so the
  // sum rounds to an integer, ties to even, as nearbyint would, but in a form that the compiler
  // can vectorise. Exact for magnitudes below 2^51.
  constexpr double kUnits = 0x1.8p52;
  return static_cast<int32_t>((scaled + kUnits) - kUnits);
}

}  // namespace quantized
}  // namespace ns_qim::runtime
