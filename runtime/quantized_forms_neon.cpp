/*
 * Offers the NEON kernels through the same table type as the AVX2 ones, but only for paired
 * products, requantising and depthwise sums.
 */
#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
#include "runtime/operators/simd/paired_product.h"
#include "runtime/operators/simd/quantized_depthwise.h"
#include "runtime/operators/simd/quantized_requantize.h"

namespace ns_qim::runtime::quantized {

// A null entry marks a kernel that this form lacks, so a caller must test it before calling
// through it.
constinit const PairedForm kPairedNeon = {
    .multiply = neon::MultiplyPaired,
    .multiplyBytes = neon::MultiplyPairedBytes,
    .strip = neon::kStripColumns,
    .requantize = neon::RequantizeBytes,
    .depthwise = neon::DepthwiseSums,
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
