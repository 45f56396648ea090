#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
#include "runtime/operators/simd/paired_product.h"

namespace ns_qim::runtime::quantized {

constinit const PairedForm kPairedAvx2 = {avx2::MultiplyPaired, avx2::kStripColumns};

}  // namespace ns_qim::runtime::quantized

QIM_END_TARGET
