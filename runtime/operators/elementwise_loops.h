// Walks tensors that share one iteration space, a contiguous run at a time.
//
// A walk visits the elements of its first operand in row-major order. Every operand steps through
// the space with strides of its own, zero along the dimensions where it repeats, so a broadcast,
// a reduction and a plain copy are the same loop. Dimensions of extent one are dropped and
// neighbours that every operand steps through alike are merged: adding two tensors of one shape
// is a single run, and a per-channel operand is a run of its own per channel. The innermost
// stride of every operand is then 0 or 1, which is all a row kernel has to handle.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Tensors of a higher rank are refused at load; no model we know of comes near it.
constexpr int kMaxLoopRank = 16;
constexpr int kMaxLoopOperands = 4;

struct LoopNest {
  int rank = 1;  // At least one, after merging; a scalar walks one run of one element.
  int operands = 0;
  int64_t extent[kMaxLoopRank] = {1};
  int64_t stride[kMaxLoopOperands][kMaxLoopRank] = {};  // In elements.

  int64_t InnerExtent() const { return extent[rank - 1]; }
  int64_t InnerStride(int operand) const { return stride[operand][rank - 1]; }
  int64_t Count() const {
    int64_t count = 1;
    for (int d = 0; d < rank; ++d) count *= extent[d];
    return count;
  }
  bool Empty() const {
    for (int d = 0; d < rank; ++d) {
      if (extent[d] == 0) return true;
    }
    return false;
  }
};

// How operand k steps through a nest, in the cases that have shortcuts: as the output does
// (FULL), through the inner dimension alone so that the same row repeats everywhere (ROW), or not
// at all (SCALAR).
enum class Stepping : uint8_t { FULL, ROW, SCALAR, MIXED };
Stepping SteppingOf(const LoopNest& nest, int operand);

// Operand 0 is `output`; the others broadcast to it and may have a lower rank, aligned at the
// end. The shapes must broadcast, which prepare has checked.
LoopNest BroadcastNest(std::span<const int64_t> output,
                       std::initializer_list<std::span<const int64_t>> inputs);

// Operand 0 walks `shape`; operand 1 is a row-major accumulator of the dimensions not in
// `reduced`, which steps by zero along those that are.
LoopNest ReductionNest(std::span<const int64_t> shape, std::span<const bool> reduced);

// Calls row(length, offsets) for every run, where offsets[k] is the element offset of operand k
// at the start of the run; within it, operand k advances by nest.InnerStride(k).
template <class Row>
void Walk(const LoopNest& nest, Row&& row) {
  if (nest.Empty()) return;
  const int inner = nest.rank - 1;
  int64_t index[kMaxLoopRank] = {};
  int64_t offset[kMaxLoopOperands] = {};
  const int64_t length = nest.extent[inner];
  for (;;) {
    row(length, static_cast<const int64_t*>(offset));
    int d = inner - 1;
    for (; d >= 0; --d) {
      for (int k = 0; k < nest.operands; ++k) offset[k] += nest.stride[k][d];
      if (++index[d] < nest.extent[d]) break;
      for (int k = 0; k < nest.operands; ++k) offset[k] -= nest.stride[k][d] * nest.extent[d];
      index[d] = 0;
    }
    if (d < 0) return;
  }
}

// The sum of a contiguous run in double, in four independent chains so that the additions
// overlap.
inline double SumOf(const float* x, int64_t length) {
  double lane[4] = {};
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    for (int k = 0; k < 4; ++k) lane[k] += x[i + k];
  }
  for (; i < length; ++i) lane[0] += x[i];
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// ---- Shapes at load.

// A row-major shape seen as (outer, extent, inner), where extent spans dimensions [first, last).
struct AxisSplit {
  int64_t outer = 1;
  int64_t extent = 1;
  int64_t inner = 1;
};
AxisSplit SplitShape(std::span<const int64_t> shape, size_t first, size_t last);

// The shape that operands of these shapes broadcast to, or false when they do not.
bool BroadcastShapes(std::span<const Shape> shapes, Shape& result);
// Whether `from` broadcasts to `to` without changing it, as a slope broadcasts to its input.
bool BroadcastsTo(std::span<const int64_t> from, std::span<const int64_t> to);
// Checks that the node's present operands broadcast, and declares output 0 as what they broadcast
// to, free of layout, with one operation per element.
void DeclareBroadcast(PrepareContext& context, DataType outputType);
// Refuses a rank that a walk cannot hold.
void CheckLoopRank(std::span<const int64_t> shape);
// "(1, 3, 224, 224)", for messages.
std::string ShapeText(std::span<const int64_t> shape);
const char* TypeName(DataType type);

}  // namespace ns_qim::runtime
