/*
 * Derives padded, reordered or stride shapes, each returned as a new vector.
 */
#include "runtime/shapes.h"

#include <algorithm>

namespace ns_qim::runtime {

Shape WithLeadingOnes(const Shape& shape, size_t rank) {
  // The min keeps the unsigned subtraction from wrapping when the shape is longer than rank; {8,
  // 3} at rank 4 becomes {1, 1, 8, 3}.
  Shape padded(rank - std::min(rank, shape.size()), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return padded;
}

Shape PhysicalShape(const Shape& shape, Layout layout) {
  if (layout == Layout::ROW_MAJOR || shape.size() < 3) return shape;
  Shape physical(shape);
  // Moves C behind the spatial extents: {1, 3, 20, 30} becomes {1, 20, 30, 3}.
  std::rotate(physical.begin() + 1, physical.begin() + 2, physical.end());
  return physical;
}

std::vector<Shape> PhysicalShapes(const std::vector<Shape>& shapes, Layout layout) {
  std::vector<Shape> physical;
  physical.reserve(shapes.size());
  for (const Shape& shape : shapes) physical.push_back(PhysicalShape(shape, layout));
  return physical;
}

Shape RowMajorStrides(std::span<const int64_t> shape) {
  Shape strides(shape.size(), 1);
  // Runs from the back: {2, 3, 4} gives {12, 4, 1}. An empty shape skips the loop.
  for (size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  return strides;
}

}  // namespace ns_qim::runtime
