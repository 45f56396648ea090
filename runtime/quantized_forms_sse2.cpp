/*
 * Fills one table of function pointers with kernels from the sse2 namespace, whose headers are
 * included inside the target region.
 */
#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
#include "runtime/operators/simd/paired_product.h"
#include "runtime/operators/simd/quantized_depthwise.h"
#include "runtime/operators/simd/quantized_requantize.h"

namespace ns_qim::runtime::quantized {

// constinit has the table filled at compile time, so static initializers elsewhere may read it.
// The null entries hold no function to call.
constinit const PairedForm kPairedSse2 = {
    .multiply = sse2::MultiplyPaired,
    .multiplyBytes = sse2::MultiplyPairedBytes,
    .strip = sse2::kStripColumns,
    .requantize = sse2::RequantizeBytes,
    .depthwise = sse2::DepthwiseSums,
    .multiplyQuadBytes = nullptr,
    .interleaveQuads = nullptr,
    .multiplyPixelQuads = nullptr,
    .packDepthwise = nullptr,
    .depthwiseRow = nullptr,
    .channelLanes = 0,
    .quantizeBytes = nullptr,
    .dequantizeBytes = nullptr,
};

}  // namespace ns_qim::runtime::quantized

QIM_END_TARGET
