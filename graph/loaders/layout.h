#pragma once

#include "graph/layer.h"

namespace ns_qim {

// Descriptions name no layouts: the rank decides.
inline TensorLayout LayoutOf(const Shape& shape) {
  return shape.size() == 2 ? LAYOUT_NC : LAYOUT_NCHW;
}

}  // namespace ns_qim
