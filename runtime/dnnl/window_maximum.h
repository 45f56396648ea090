// The maximum over one window of an image that lies channels last, for each channel: the level
// below the pooling's walk over the result pixels. A NaN, once seen, stays, as PyTorch has it.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// The window's `rows` x `columns` pixels start at `first`, `rowStride` floats from one row to the
// next; each pixel holds `channels` floats. At least one pixel.
using WindowMaximum = void (*)(const float* first, int64_t rows, int64_t columns, int64_t rowStride,
                               int64_t channels, float* out);

// The fastest form for this processor.
WindowMaximum ChooseWindowMaximum();

}  // namespace ns_qim::runtime
