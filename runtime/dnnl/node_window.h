// The window of a node that slides over the spatial axes of its first input: a convolution or a
// pooling.
#pragma once

#include "dnnl/shapes.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

// The node's window over `input`, (N, C, spatial...), as the plain operators read it, in the
// library's terms: one entry per spatial axis, the pads that auto_pad chose. `kernel` is the
// weights' spatial extents, or empty where kernel_shape gives them.
DnnlWindow NodeWindow(const PrepareContext& context, const Shape& input, const Dims& kernel,
                      bool transposed = false);

// The format that puts the channels of a tensor of this rank (3 to 5) last.
Format ChannelsLastFormat(size_t rank);

// The values of a constant FLOAT input; refuses one that is not known at load or not FLOAT.
const float* ConstantFloats(const PrepareContext& context, size_t index);

}  // namespace ns_qim::runtime
