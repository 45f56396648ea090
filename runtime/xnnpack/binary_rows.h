// Arithmetic of two operands whose broadcast is a repeated row, channels last or plain: the same
// shape, one operand a constant or a value per channel of the last axis, or a scalar. XNNPACK
// walks such a node one row of the output at a time, which for a few channels costs more than
// the arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/tensor.h"

namespace ns_qim::runtime::xnnpack {

enum class RowOperation { kAdd, kSub, kMul, kMax, kMin };

// The operation of an ONNX node of two operands, if these rows compute it.
std::optional<RowOperation> RowArithmetic(std::string_view opType);

// How the operands meet: `rows` rows of `width` results; an operand that repeats holds a single
// row, read again for every row of the result.
struct RowBroadcast {
  int64_t rows = 1, width = 1;
  bool repeats[2] = {false, false};
};

// The broadcast of two operands of the result's rank, in memory; none where one operand
// repeats other than as a trailing row, or where both do.
std::optional<RowBroadcast> RowBroadcastOf(const Shape& first, const Shape& second,
                                           const Shape& output);

// `addend`, where not null, holds a value for each result, added to it after the operation.
void ComputeRows(RowOperation operation, const RowBroadcast& broadcast, const float* first,
                 const float* second, float* output, const float* addend = nullptr);

}  // namespace ns_qim::runtime::xnnpack
