// 1 x 1 convolutions of one pixel per image, as the squeeze and the excitation of a mobile block
// compute them from a channel mean: a product of a matrix and a vector. The plain operator's
// general matrix product packs the whole weight matrix into panels on every run; this step packs
// it once at load, in blocks of eight outputs, and streams it once per image with AVX2, computing
// the activations after it as it writes each output.
#pragma once

#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// A step for a Conv node of one pixel per image with a 1 x 1 kernel and one group, where the
// processor has AVX2 and FMA; none for other nodes.
std::unique_ptr<Step> ClaimPixelConvolution(PrepareContext& context);

}  // namespace ns_qim::runtime
