// The window of a node that slides over the spatial axes of its first input: a convolution or a
// pooling.
#pragma once

#include "dnnl/shapes.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

// Reads strides, dilations, pads and auto_pad for the given kernel over `input`, (N, C,
// spatial...). Refuses lists of the wrong length, and auto_pad values that the standard does not
// have.
Window NodeWindow(const PrepareContext& context, const Shape& input, const Dims& kernel);

// The format that puts the channels of a tensor of this rank (3 to 5) last.
Format ChannelsLastFormat(size_t rank);

// The values of a constant FLOAT input; refuses one that is not known at load or not FLOAT.
const float* ConstantFloats(const PrepareContext& context, size_t index);

}  // namespace ns_qim::runtime
