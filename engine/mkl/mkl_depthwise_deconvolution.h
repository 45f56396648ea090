// Depthwise transposed convolutions over blocks of channels by loops of our own. The library's
// kernel visits every tap for every result, where a stride of two leaves a quarter of them that
// meet a source; ours adds each source row only where it lands.
#pragma once

#include "dnnl/convolution_plan.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_following_sum.h"

namespace ns_qim {

// Appends `deconv` as one step over a source and a result in blocks of eight channels, where it
// is depthwise, undilated and has no fused activation; appends nothing and returns false
// otherwise. `shape` describes it as the convolution whose transpose it is, from its result to its
// source. Takes the weights and the bias from `params` as a library deconvolution would.
bool AddDepthwiseDeconvolution(MKLContext& context, ParameterStore& params,
                               const Deconv2dLayer& deconv, const ConvolutionShape& shape,
                               const MKLBlob& input, const SummedResult& result);

}  // namespace ns_qim
