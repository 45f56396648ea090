// Bilinear resampling of images that lie channels last, with half-pixel coordinates and edges
// clamped. The library's resampling walks every output pixel's four neighbours and their weights
// one channel at a time, which is slow where the channels are few, as at the enlargement that
// takes a segmentation head's classes back to the input's size. Interpolating along each row
// first and then between two such rows lets the second pass run over whole rows of contiguous
// values, whatever the number of channels.
#pragma once

#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// Whether the step below is the faster for images of this shape (N, C, H, W). The library spends
// some 6 ns on each output pixel besides 0.2 ns a value, the step 0.3 to 0.5 ns a value: from
// about 32 channels on, the library's is the faster.
bool SuitsLinearResize(const Shape& in);

// A step that resamples `in` to `out` (both N, C, H, W as the node declares them), where the
// caller has checked the mode and coordinates and that each spatial axis scales by the ratio of
// its sizes.
std::unique_ptr<Step> LinearResizeStep(PrepareContext& context, const Shape& in, const Shape& out);

}  // namespace ns_qim::runtime
