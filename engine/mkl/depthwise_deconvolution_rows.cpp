/*
 * Builds the depthwise deconvolution loops for SSE2, where eight channels take two vectors and two
 * results are summed side by side, and chooses between this form and the AVX2 one.
 */
#include "engine/mkl/depthwise_deconvolution_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/simd/target.h"
#include "engine/mkl/processor_form.h"

namespace ns_qim::avx2 {
void DepthwiseDeconvolutionBody(const DeconvolutionGeometry& geometry,
                                const DeconvolutionOperands& operands);
}  // namespace ns_qim::avx2

// The body header opens the namespace of this name, so it must match the one around the wrapper
// below, which calls the body unqualified.
#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
#include "engine/mkl/depthwise_deconvolution_body.h"

namespace ns_qim::sse2 {
void DepthwiseDeconvolutionBody(const DeconvolutionGeometry& geometry,
                                const DeconvolutionOperands& operands) {
  DeconvolutionBody(geometry, operands);
}
}  // namespace ns_qim::sse2
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

DeconvolutionFunction* DepthwiseDeconvolution() {
  return FormForProcessor(avx2::DepthwiseDeconvolutionBody, sse2::DepthwiseDeconvolutionBody);
}

}  // namespace ns_qim
