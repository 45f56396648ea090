#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
#include "runtime/operators/simd/paired_product.h"

namespace ns_qim::runtime::quantized {

constinit const PairedForm kPairedSse2 = {sse2::MultiplyPaired, sse2::kStripColumns};

}  // namespace ns_qim::runtime::quantized

QIM_END_TARGET
