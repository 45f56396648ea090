// 3 x 3 depthwise convolutions over blocks of eight channels by a loop of our own, which keeps the
// nine taps' weights in registers and adds them up in one pass over each result.
#pragma once

#include "dnnl/convolution_plan.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_following_sum.h"

namespace ns_qim {

// Appends `conv` as one step where it is a 3 x 3 depthwise convolution of stride 1 or 2 and one
// dilation on both axes, padded by as much before each, over a source in blocks of eight channels,
// without a fused sum, and its activation is a clamp; appends nothing and returns false otherwise.
// Adds the addend of `result` after the activation, where it has one; else writes into the
// concatenation of `graph` that PlaceInConcat finds, where there is one. Takes the weights and the
// bias from `params` as a library convolution would.
bool AddBlockedDepthwise(const NetDescriptor& graph, MKLContext& context, ParameterStore& params,
                         const Conv2dLayer& conv, const ConvolutionShape& shape,
                         const MKLBlob& input, const SummedResult& result);

}  // namespace ns_qim
