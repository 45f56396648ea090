/*
 * Builds the depthwise deconvolution loops for AVX2 with FMA: eight channels fill one vector, and
 * four results of a phase are summed side by side.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/simd/target.h"
#include "engine/mkl/depthwise_deconvolution_rows.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2,fma")
#include "cpu/simd/avx2.h"
#include "engine/mkl/depthwise_deconvolution_body.h"

namespace ns_qim::avx2 {
void DepthwiseDeconvolutionBody(const DeconvolutionGeometry& geometry,
                                const DeconvolutionOperands& operands) {
  DeconvolutionBody(geometry, operands);
}
}  // namespace ns_qim::avx2
QIM_END_TARGET
