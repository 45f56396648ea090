#pragma once

#include <cstdint>
#include <span>

#include "platform/feature_description.h"

namespace ns_qim {

// Whether the bytes are an ONNX model whose inputs are the described ones, which has the described
// outputs, whose tensors hold the data that their extents promise, and whose nodes use only values
// that exist by then. OpenCV checks none of this reliably, and crashes on some of it.
bool IsSoundOnnxModel(std::span<const uint8_t> bytes, const ModelDescription& description);

}  // namespace ns_qim
