// What the channels-last convolution kernels of this folder have in common on either side of
// their loops: the extent they take from a checked shape and what they do to a result before
// they store it.
#pragma once

#include "dnnl/convolution_plan.h"

namespace ns_qim::runtime {

// What a run adds to each result before it stores it: `addend` (a tensor of the result's shape
// and layout) if given, then a clamp to [low, high].
struct ConvolutionTail {
  const float* addend = nullptr;
  float low = -__builtin_inff();
  float high = __builtin_inff();
};

// Copies the batch, the source and result extents and the leading pads of a 2-D shape, whose
// layout is {batch, channels, height, width}, into a kernel's geometry; the rest is the kernel's.
template <typename Geometry>
void TakeExtent(const ConvolutionShape& shape, Geometry& geometry) {
  geometry.batch = shape.in[0];
  geometry.inHeight = shape.in[2];
  geometry.inWidth = shape.in[3];
  geometry.channels = shape.in[1];
  geometry.outHeight = shape.out[2];
  geometry.outWidth = shape.out[3];
  geometry.outChannels = shape.out[1];
  geometry.padTop = shape.window.padsBegin[0];
  geometry.padLeft = shape.window.padsBegin[1];
}

}  // namespace ns_qim::runtime
