// The plain operators that pick, place or select elements by index, and the few of linear algebra
// and element types that come with them: what their files share, and the prepare function of each,
// which indexing.cpp lists in the table.
//
// Indices computed by the graph are only seen when a step runs, where nothing can fail: every step
// here wraps a negative index once and then treats one still outside its axis in a defined way,
// never reading or writing outside a buffer. Indices known at load are checked there instead, and
// an out-of-range one refuses the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/operators/structural.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime::indexing {

// Refuses indices of a type other than INT32 or INT64; `what` names the operand.
void RequireIndexType(const ValueInfo& indices, const std::string& what);

// The k-th of an INT32 or INT64 tensor.
inline int64_t ReadIndex(const void* data, DataType type, int64_t k) {
  if (type == DataType::INT32) return static_cast<const int32_t*>(data)[k];
  return static_cast<const int64_t*>(data)[k];
}

// An index of an axis of `extent` elements, counted from the end where negative, or -1 where it
// still lies outside the axis.
inline int64_t WrapIndex(int64_t index, int64_t extent) {
  if (index < 0) index += extent;
  return index >= 0 && index < extent ? index : -1;
}

// Where `indices` is known at load, refuses the first that lies outside [-extent, extent).
void CheckConstantIndices(const ValueInfo& indices, int64_t extent);
// The same for tuples of indices, the j-th of each within extents[j].
void CheckConstantTuples(const ValueInfo& indices, std::span<const int64_t> extents);

// Moves one element of `size` bytes; the common widths compile to single loads and stores.
inline void CopyElement(std::byte* to, const std::byte* from, size_t size) {
  switch (size) {
    case 1:
      *to = *from;
      return;
    case 2:
      std::memcpy(to, from, 2);
      return;
    case 4:
      std::memcpy(to, from, 4);
      return;
    case 8:
      std::memcpy(to, from, 8);
      return;
    default:
      std::memcpy(to, from, size);
  }
}

// Calls `body` with a null pointer of the C++ type that holds `type`'s elements: float, an integer
// of the type's width, or uint8_t for BOOL.
template <class Body>
auto WithElementType(DataType type, Body&& body) {
  switch (type) {
    case DataType::FLOAT:
      return body(static_cast<float*>(nullptr));
    case DataType::INT8:
      return body(static_cast<int8_t*>(nullptr));
    case DataType::UINT8:
    case DataType::BOOL:
      return body(static_cast<uint8_t*>(nullptr));
    case DataType::INT16:
      return body(static_cast<int16_t*>(nullptr));
    case DataType::UINT16:
      return body(static_cast<uint16_t*>(nullptr));
    case DataType::INT32:
      return body(static_cast<int32_t*>(nullptr));
    case DataType::UINT32:
      return body(static_cast<uint32_t*>(nullptr));
    case DataType::UINT64:
      return body(static_cast<uint64_t*>(nullptr));
    case DataType::INT64:
      break;
  }
  return body(static_cast<int64_t*>(nullptr));
}

// "[2, 3, 4]", for messages.
using structural::ShapeText;

// Moves `position` to the next element of `extents` in row-major order, and `base` by `strides`
// with the axis `axis` left out: the offset of that element with its index on the axis at 0.
inline void StepOffAxis(std::span<int64_t> position, std::span<const int64_t> extents,
                        std::span<const int64_t> strides, size_t axis, int64_t& base) {
  for (size_t d = extents.size(); d-- > 0;) {
    const int64_t stride = d == axis ? 0 : strides[d];
    base += stride;
    if (++position[d] < extents[d]) return;
    base -= position[d] * stride;
    position[d] = 0;
  }
}

// Gathers (indexing_gather.cpp).
std::unique_ptr<Step> PrepareGatherElements(PrepareContext& context);
std::unique_ptr<Step> PrepareGatherND(PrepareContext& context);

// Scatters (indexing_scatter.cpp).
std::unique_ptr<Step> PrepareScatterElements(PrepareContext& context);
std::unique_ptr<Step> PrepareScatterND(PrepareContext& context);

// Selections by value (selection_topk.cpp).
std::unique_ptr<Step> PrepareTopK(PrepareContext& context);
std::unique_ptr<Step> PrepareHardmax(PrepareContext& context);

// Masks and one-hot codes (indexing_masks.cpp).
std::unique_ptr<Step> PrepareTrilu(PrepareContext& context);
std::unique_ptr<Step> PrepareEyeLike(PrepareContext& context);
std::unique_ptr<Step> PrepareOneHot(PrepareContext& context);

// Reordering copies (indexing_reorder.cpp).
std::unique_ptr<Step> PrepareReverseSequence(PrepareContext& context);
std::unique_ptr<Step> PrepareMaxUnpool(PrepareContext& context);

// Facts about a tensor and its type (indexing.cpp).
std::unique_ptr<Step> PrepareSize(PrepareContext& context);
std::unique_ptr<Step> PrepareCastLike(PrepareContext& context);

// Linear algebra (linear_algebra_einsum.cpp, linear_algebra_det.cpp).
std::unique_ptr<Step> PrepareEinsum(PrepareContext& context);
std::unique_ptr<Step> PrepareDet(PrepareContext& context);

}  // namespace ns_qim::runtime::indexing
