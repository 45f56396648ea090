// The integer matrix product that the quantized convolutions and matrix products share.
//
// out (rows x cols) = lhs (rows x depth) * rhs (depth x cols), of int16 values from which the zero
// points are already taken (so within [-255, 255]), the sums in int32 and wrapping there. Depth
// goes by pairs: it is even, padded with zeros where the operands' is odd. The left operand is
// row-major; the right operand interleaves each pair of its rows, so that element (k, c) lies at
// PairedIndex(k, c, cols), which lets a vector instruction multiply and add both rows of a pair.
#pragma once

#include <cstdint>

namespace ns_qim::runtime::quantized {

constexpr int64_t PairedDepth(int64_t depth) { return (depth + 1) / 2 * 2; }

constexpr int64_t PairedIndex(int64_t k, int64_t c, int64_t cols) {
  return k / 2 * 2 * cols + 2 * c + k % 2;
}

// `depth` is even; `lhsStride` is even too, so that each pair of the left operand is aligned.
void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int32_t* out, int64_t outStride);

// The forms of the instruction sets, which IntegerGemm chooses among; `pairs` is depth / 2.
void MultiplyPairedSse2(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                        int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride);
void MultiplyPairedAvx2(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                        int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride);
void MultiplyPairedNeon(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                        int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride);

}  // namespace ns_qim::runtime::quantized
