#pragma once

#include "dnnl/shapes.h"

namespace ns_qim {

// Copies every element from one blocked layout to another, row by row. Small weights convert so
// faster than the library writes the code of a reorder for them. Returns false,
// copying nothing, for layouts that are not plainly blocked or have more than a few elements. The
// padding of blocks in `target` must hold zeros already.
bool CopyElements(const Desc& from, const float* values, const Desc& to, float* target);

}  // namespace ns_qim
