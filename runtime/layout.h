// How values of rank 3 or more lie in memory, and the copies between the two layouts.
#pragma once

#include <memory>

#include "runtime/operator.h"
#include "runtime/shapes.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Whether the elements of a value of this shape lie in the same order in both layouts, because
// only extents of 1 change places. Such a value needs no copy to change its layout.
bool LayoutsAgree(const Shape& shape);

// Copies its one input, of a logical shape of rank 3 or more, into the layout `to` from the other.
std::unique_ptr<Step> MakeTransposeStep(Layout to);

// The same for a constant, at load; the result keeps the logical shape and lies in `to`.
Tensor TransposedConstant(const Tensor& tensor, Layout to);

}  // namespace ns_qim::runtime
