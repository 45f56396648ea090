// Convolutions over values that lie channels last, as the claims of Conv and ConvTranspose build
// them.
#pragma once

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/primitive_step.h"

namespace ns_qim::runtime {

// Appends a convolution that reads `source` and writes `result`. The weights are row-major in the
// dimensions of shape.WeightDims(); the bias is absent unless shape.hasBias. Refuses a convolution
// that the library would compute with its reference code, which the plain operator outruns.
void AddConvolution(StepBuilder& builder, const ConvolutionShape& shape, const float* weights,
                    const float* bias, Place source, Place result,
                    const dnnl::primitive_attr& attributes = PrimitiveContext::Attributes());

// Whether the library would run it with its reference code.
bool IsReference(const dnnl::primitive_desc_base& descriptor);

}  // namespace ns_qim::runtime
