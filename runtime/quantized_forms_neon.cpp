#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
#include "runtime/operators/simd/paired_product.h"

namespace ns_qim::runtime::quantized {

constinit const PairedForm kPairedNeon = {neon::MultiplyPaired, neon::kStripColumns};

}  // namespace ns_qim::runtime::quantized
