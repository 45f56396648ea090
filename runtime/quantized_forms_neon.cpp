#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
#include "runtime/operators/simd/paired_product.h"

namespace ns_qim::runtime::quantized {

void MultiplyPairedNeon(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                        int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride) {
  neon::MultiplyPaired(rows, cols, pairs, lhs, lhsStride, rhs, out, outStride);
}

}  // namespace ns_qim::runtime::quantized
