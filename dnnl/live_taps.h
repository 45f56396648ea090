// The taps of a convolution's kernel that ever meet its source. With a dilation that is large
// beside the image, the outer taps of a kernel see nothing but padding wherever the window lies;
// leaving them out gives the same result for a fraction of the work, and often without padding.
#pragma once

#include <vector>

#include "dnnl/convolution_plan.h"

namespace ns_qim {

// The convolution without the outer taps that only ever meet padding, with the padding cut back so
// that every result keeps its place. `firstTaps` receives, per spatial axis, the index of the first
// tap kept. Taps are only dropped where the padding left stays non-negative, and an axis where no
// tap meets the source keeps its kernel.
ConvolutionShape WithLiveTaps(const ConvolutionShape& shape, Dims& firstTaps);

// From the row-major weights of `full` to those of `kept`, a window of its taps that starts at
// `firstTaps`.
std::vector<float> KeptTaps(const ConvolutionShape& full, const ConvolutionShape& kept,
                            const Dims& firstTaps, const float* values);

}  // namespace ns_qim
