/*
 * Holds two constant tables, the quantized operators with their prepare functions and the integer
 * types with their saturation bounds, and the checks that those prepare functions run on input
 * types and shapes. The checks run while a node is prepared, so that the steps can read raw data
 * without testing types again.
 */
#include "runtime/operators/quantized.h"

#include <array>

#include "runtime/operators/elementwise_loops.h"

namespace ns_qim::runtime {
namespace {

// Opsets from which each operator's current meaning holds. QLinearMatMul gained float8 and
// half-precision scales at 21, which change nothing for the types served here.
constexpr OperatorEntry kQuantizedOperators[] = {
    {"QuantizeLinear", PrepareQuantizeLinear, 10, 21},
    {"DequantizeLinear", PrepareDequantizeLinear, 10, 21},
    {"DynamicQuantizeLinear", PrepareDynamicQuantizeLinear, 11, 21},
    {"QLinearConv", PrepareQLinearConv, 10, 21},
    {"ConvInteger", PrepareConvInteger, 10, 21},
    {"QLinearMatMul", PrepareQLinearMatMul, 10, 21},
    {"MatMulInteger", PrepareMatMulInteger, 10, 21},
};

// A type listed here also passes QuantizeLinear's type check, whose MakeTyped treats what it has
// no case for as uint16_t, so a new row needs a case there too.
constexpr std::array kRanges = {
    quantized::IntegerRange{DataType::INT8, -128, 127},
    quantized::IntegerRange{DataType::UINT8, 0, 255},
    quantized::IntegerRange{DataType::INT16, -32768, 32767},
    quantized::IntegerRange{DataType::UINT16, 0, 65535},
};

}  // namespace

std::span<const OperatorEntry> QuantizedOperators() { return kQuantizedOperators; }

namespace quantized {

// The pointer leads into a static table, so a convolution step may keep it for its lifetime.
const IntegerRange* FindRange(DataType type) {
  for (const IntegerRange& range : kRanges) {
    if (range.type == type) return &range;
  }
  return nullptr;
}

std::string TypeText(DataType type) { return TypeName(type); }

// ByteAt reads whatever is not INT8 as uint8_t, so wider types must be stopped here.
void RequireEightBit(const PrepareContext& context, size_t index, std::string_view role) {
  const DataType type = context.Input(index).type;
  if (type == DataType::INT8 || type == DataType::UINT8) return;
  PrepareContext::Refuse(std::string(role) + " is of " + TypeText(type) +
                         ", where only INT8 and UINT8 are supported");
}

void RequireFloat(const PrepareContext& context, size_t index, std::string_view role) {
  const DataType type = context.Input(index).type;
  if (type == DataType::FLOAT) return;
  PrepareContext::Refuse(std::string(role) + " is of " + TypeText(type) + ", not of floats");
}

// Counts elements and ignores rank: {1, 1} passes, {2} is refused.
void RequireScalar(const PrepareContext& context, size_t index, std::string_view role) {
  if (ElementCount(context.Input(index).shape) == 1) return;
  PrepareContext::Refuse(std::string(role) + " must hold a single value");
}

}  // namespace quantized
}  // namespace ns_qim::runtime
