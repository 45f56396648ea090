// Depthwise convolutions of planar images of a few channels by loops of our own. The library
// either interleaves the image first or multiplies a dense kernel that is mostly zeros; on a large
// frame both cost several times the arithmetic.
#pragma once

#include "dnnl/convolution_plan.h"
#include "engine/mkl/mkl_context.h"

namespace ns_qim {

// Appends `conv` as one step that reads the planar `input` and writes its result planar too, for
// the library's kernels of images to read, up to kImageChannels, and in blocks of eight channels
// above, where `conv` is depthwise over a planar source of at most eight channels,
// without a fused sum, and its activation is a clamp; appends nothing and returns false otherwise.
// Takes the weights and the bias from `params` as a library convolution would.
bool AddImageDepthwise(MKLContext& context, ParameterStore& params, const Conv2dLayer& conv,
                       const ConvolutionShape& shape, const MKLBlob& input);

}  // namespace ns_qim
