#include "runtime/operators/quantized_gemm.h"

#include "cpu/cpu_features.h"

namespace ns_qim::runtime::quantized {
namespace {

const PairedForm& ChooseForm(uint32_t features) {
#if defined(__x86_64__)
  return (features & kCpuAvx2) ? kPairedAvx2 : kPairedSse2;
#else
  (void)features;
  return kPairedNeon;
#endif
}

const PairedForm& Form() {
  static const PairedForm& form = ChooseForm(CpuFeatures);
  return form;
}

}  // namespace

int64_t StripColumns() { return Form().strip; }

bool HasQuadProduct() { return Form().multiplyQuadBytes != nullptr; }

void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int32_t* out, int64_t outStride) {
  Form().multiply(rows, cols, depth / 2, lhs, lhsStride, rhs, out, outStride);
}

void IntegerGemmBytes(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs,
                      int64_t lhsStride, const int16_t* rhs, const RowScales& scales, uint8_t* out,
                      int64_t outStride) {
  Form().multiplyBytes(rows, cols, depth / 2, lhs, lhsStride, rhs, scales, out, outStride);
}

void IntegerGemmQuadBytes(int64_t rows, int64_t cols, int64_t depth, const int8_t* lhs,
                          int64_t lhsStride, const uint8_t* rhs, const RowScales& scales,
                          uint8_t* out, int64_t outStride) {
  Form().multiplyQuadBytes(rows, cols, depth / 4, lhs, lhsStride, rhs, scales, out, outStride);
}

void InterleaveQuadStrips(const uint8_t* const* planes, int64_t strips, int64_t step,
                          uint8_t* target) {
  Form().interleaveQuads(planes, strips, step, target);
}

void RequantizeBytes(const int32_t* sums, int64_t count, uint32_t bias, float multiplier,
                     int32_t zeroPoint, int32_t lo, int32_t hi, uint8_t* y) {
  Form().requantize(sums, count, bias, multiplier, zeroPoint, lo, hi, y);
}

void DepthwiseSums(const DepthwiseShape& shape, const int16_t* padded, const int16_t* weights,
                   int32_t* sums) {
  Form().depthwise(shape, padded, weights, sums);
}

}  // namespace ns_qim::runtime::quantized
