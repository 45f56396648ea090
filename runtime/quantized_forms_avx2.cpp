/*
 * Gathers the AVX2 kernels for quantized products, depthwise sums and byte conversions into one
 * constant table, through which a caller can reach them without naming the instruction set.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "cpu/simd/target.h"
#include "runtime/operators/quantized_gemm.h"

#define QIM_ISA avx2
// Opened only after the standard headers, so that their inline functions stay outside the AVX2
// region.
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
#include "runtime/operators/simd/paired_product.h"
#include "runtime/operators/simd/quantized_depthwise.h"
#include "runtime/operators/simd/quantized_requantize.h"
// The byte product takes the requantising sinks above.
#include "runtime/operators/simd/quad_product.h"
#include "runtime/operators/simd/quantized_channels_last.h"

namespace ns_qim::runtime::quantized {

// Constant-initialised, so that code running during static initialisation already finds it filled.
// Every entry is set here, unlike in the NEON table.
constinit const PairedForm kPairedAvx2 = {
    .multiply = avx2::MultiplyPaired,
    .multiplyBytes = avx2::MultiplyPairedBytes,
    .strip = avx2::kStripColumns,
    .requantize = avx2::RequantizeBytes,
    .depthwise = avx2::DepthwiseSums,
    .multiplyQuadBytes = avx2::MultiplyQuadBytes,
    .interleaveQuads = avx2::InterleaveQuads,
    .multiplyPixelQuads = avx2::MultiplyPixelQuads,
    .packDepthwise = avx2::PackDepthwise,
    .depthwiseRow = avx2::DepthwiseRow,
    .channelLanes = avx2::kChannelLanes,
    .quantizeBytes = avx2::QuantizeBytes,
    .dequantizeBytes = avx2::DequantizeBytes,
};

}  // namespace ns_qim::runtime::quantized

QIM_END_TARGET
