#pragma once

#include <cstdint>
#include <span>

#include "platform/feature_description.h"

namespace ns_qim {

// Whether the bytes are an ONNX model whose inputs are the described ones, which has the described
// outputs, and whose tensors hold the data that their extents promise. OpenCV checks none of this,
// and reads past the end of a short tensor.
bool IsSoundOnnxModel(std::span<const uint8_t> bytes, const ModelDescription& description);

}  // namespace ns_qim
