#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error_code.h"

namespace ns_qim {

// The width and height of the picture that an input takes.
struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};

// Fills a network's input buffer from the caller's float tensor or from the region of the caller's
// frame. Colours become (byte - mean) / deviation, gray becomes byte / 255. Nothing is written
// unless the source has exactly as many elements as the buffer, and, where the input's picture
// size is known, a region has its width and height: rows of another length would be read as
// another picture.
ErrorCode ConvertInput(const TensorDesc& given, const TensorDesc& own,
                       const std::array<float, 3>& mean, const std::array<float, 3>& deviation,
                       std::optional<FrameSize> size = std::nullopt);

}  // namespace ns_qim
