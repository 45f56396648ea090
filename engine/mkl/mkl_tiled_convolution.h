// Dense 3 x 3 convolutions of stride 1 through the tile kernel of the compiled-model runtime, which
// outruns the library's direct kernels on maps of many tiles.
#pragma once

#include "dnnl/convolution_plan.h"
#include "engine/mkl/mkl_context.h"

namespace ns_qim {

// Appends `conv` as one step of the tile kernel, over sources and results in blocks of eight
// channels, where the kernel suits its shape and computes its fused sum and activation; appends
// nothing and returns false otherwise. Takes the layer's weights and bias from `params` as a
// library convolution would, so that a weights file reads the same either way.
bool AddTiledConvolution(MKLContext& context, ParameterStore& params, const Conv2dLayer& conv,
                         const ConvolutionShape& shape, const MKLBlob& input);

}  // namespace ns_qim
