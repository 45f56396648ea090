// From a layer's unchecked lists to oneDNN's descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "dnnl/shapes.h"
#include "graph/layer.h"

namespace ns_qim {

// Of a rank that the library knows, all positive, and not too large for a tensor.
Dims CheckedDims(const Shape& shape);

Desc PlainDesc(const Shape& shape, TensorLayout layout);

// A window over height and width. Each list has these two entries, except that lists of pads may
// have four, of which the first two count.
DnnlWindow LayerWindow(const std::vector<int32_t>& kernel, const std::vector<int32_t>& strides,
                       const std::vector<int32_t>& dilations, const std::vector<int32_t>& padsBegin,
                       const std::vector<int32_t>& padsEnd);

}  // namespace ns_qim
