// Shapes as the steps see them: with leading 1s for broadcasting, in a layout, and as strides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Every operand of a step that broadcasts by position gets the same rank. A shape of that rank or
// more comes back unchanged.
Shape WithLeadingOnes(const Shape& shape, size_t rank);

// (N, C, spatial...) row-major, or (N, spatial..., C) channels last. Lower ranks are row-major.
Shape PhysicalShape(const Shape& shape, Layout layout);

// PhysicalShape of each.
std::vector<Shape> PhysicalShapes(const std::vector<Shape>& shapes, Layout layout);

// Row-major strides in elements.
Shape RowMajorStrides(std::span<const int64_t> shape);

}  // namespace ns_qim::runtime
