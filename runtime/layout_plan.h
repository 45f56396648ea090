// The values and steps of one preparation, the layout in which each value lies, and the bytes
// that the model holds so far.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "runtime/graph.h"
#include "runtime/node_context.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

struct PreparedValue {
  ValueInfo info;           // In the graph's order of dimensions; the values where known.
  int32_t owner = kAbsent;  // The value whose buffer holds the elements; kAbsent for a constant.
  Layout layout = Layout::ROW_MAJOR;
};

// The value whose buffer holds `value`'s elements; kAbsent for an absent operand or a constant,
// which no buffer of a run holds.
inline int32_t BufferOf(const std::deque<PreparedValue>& values, int32_t value) {
  return value == kAbsent || values[value].info.constant ? kAbsent : values[value].owner;
}

struct PendingStep {
  std::unique_ptr<Step> step;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<Shape> inputShapes;  // As the step sees them in memory.
  std::vector<Shape> outputShapes;
  size_t scratchBytes = 0;
  int64_t work = 0;
};

class LayoutPlan {
 public:
  // `graphValues` values of the graph's own to start with; `heldBytes` already count against the
  // model's limit.
  LayoutPlan(size_t graphValues, int64_t heldBytes);

  // Adds the node's step, its operands in the layouts that it asks for, and defines the results
  // that it does not compute. Without a step only those are defined.
  void Record(const GraphNode& node, const NodeRequests& requests, std::unique_ptr<Step> step);
  // A result that is a constant, or a view of one of the node's inputs.
  void DefineDeclared(const GraphNode& node, const OutputDeclaration& output, int32_t value);
  // The value that holds `value`'s elements in `layout` under `shape`, its own logical shape or
  // that shape with leading 1s; adds a transpose where none is yet.
  int32_t InLayout(int32_t value, Layout layout, const Shape& shape);

  // Where the node is a Transpose that only moves the channels of a 4-D value to the end (perm
  // 0, 2, 3, 1) of a value that lies channels last, or back to the front (0, 3, 1, 2) of one that
  // lies row-major, its result is that value's buffer in the other layout: defines it so and
  // returns true. Returns false and does nothing otherwise.
  bool DefineMovedChannels(const GraphNode& node, std::span<const int64_t> perm);
  // Where the only step that reads the graph input `input` is its transpose to channels last,
  // drops that step and returns the transposed value, which the caller then fills in its place;
  // kAbsent otherwise. `outputs` are the graph's results, which must not be the input.
  int32_t DropInputTranspose(int32_t input, const std::vector<int32_t>& outputs);

  // Offers each step the steps that alone write its operands, from one operand of theirs besides
  // constants (see Step::TakeProducer), and drops those that it takes. `outputs` are the graph's
  // results, whose writers stay.
  void JoinProducers(const std::vector<int32_t>& outputs);

  int32_t AddConstant(int32_t value, Tensor tensor);
  // AddConstant for a tensor whose bytes the model already counts.
  int32_t KeepConstant(int32_t value, Tensor tensor);
  int32_t NewValue();
  // Refuses the model before it would hold more than its limit.
  void CountBytes(int64_t bytes);

  std::deque<PreparedValue> values;  // Grows with transposed copies; references stay valid.
  std::vector<std::unique_ptr<Tensor>> constants;
  std::vector<PendingStep> steps;
  int64_t modelBytes = 0;

 private:
  Layout BroadcastLayout(const GraphNode& node, const NodeRequests& requests, size_t rank) const;

  std::map<std::tuple<int32_t, Layout, size_t>, int32_t> transposed;
};

}  // namespace ns_qim::runtime
