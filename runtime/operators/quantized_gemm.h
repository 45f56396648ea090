// The integer matrix product that the quantized convolutions and matrix products share.
//
// out (rows x cols) = lhs (rows x depth) * rhs (depth x cols), each operand an int16 matrix of
// values from which the zero points are already taken (so within [-255, 255]), the sums in int32
// and wrapping there. Row-major operands, each with its own row stride.
#pragma once

#include <cstdint>

namespace ns_qim::runtime::quantized {

void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int64_t rhsStride, int32_t* out, int64_t outStride);

}  // namespace ns_qim::runtime::quantized
