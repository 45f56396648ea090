#pragma once

#include <array>

#include "base/error_code.h"

namespace ns_qim {

// Fills a network's input buffer from the caller's float tensor or from the region of the caller's
// frame. Colours become (byte - mean) / deviation, gray becomes byte / 255. Nothing is written
// unless the source has exactly as many elements as the buffer.
ErrorCode ConvertInput(const TensorDesc& given, const TensorDesc& own,
                       const std::array<float, 3>& mean, const std::array<float, 3>& deviation);

}  // namespace ns_qim
