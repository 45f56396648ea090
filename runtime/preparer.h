// The state of one preparation, shared by the files that carry it out.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "runtime/node_context.h"
#include "runtime/preparation.h"

namespace ns_qim::runtime {

struct PreparedValue {
  ValueInfo info;           // In the graph's order of dimensions; the values where known.
  int32_t owner = kAbsent;  // The value whose buffer holds the elements; kAbsent for a constant.
  Layout layout = Layout::ROW_MAJOR;
};

struct PendingStep {
  std::unique_ptr<Step> step;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<Shape> inputShapes;  // As the step sees them in memory.
  std::vector<Shape> outputShapes;
  size_t scratchBytes = 0;
  int64_t work = 0;
};

class Preparer {
 public:
  Preparer(ImportedGraph& graph, const OperatorSet& operators);

  PreparedModel Prepare(const ModelDescription& description);

 private:
  // ---- Nodes (preparation.cpp).
  void PrepareNode(size_t index);
  std::unique_ptr<Step> Claim(NodeContext& context, std::unique_ptr<Step> plain) const;

  // ---- Nodes that an earlier step computes as well (step_fusion.cpp).
  bool Absorbed(const GraphNode& node, NodeContext& context);
  // The step that writes the buffer of `value`, or -1 for a graph input or a constant.
  int64_t StepWriting(int32_t value) const;
  // Whether the step at `before` may read `value` in `layout` under `shape` without a transpose.
  bool ReadyFor(int32_t value, int64_t before, Layout layout, const Shape& shape) const;
  void Fold(const GraphNode& node, const NodeRequests& requests, Step* step);
  void DefineDeclared(const GraphNode& node, const OutputDeclaration& output, int32_t value);
  int32_t AddConstant(int32_t value, Tensor tensor);
  // AddConstant for a tensor whose bytes the model already counts.
  int32_t KeepConstant(int32_t value, Tensor tensor);
  int32_t NewValue();
  void CountBytes(int64_t bytes);
  void CheckOutputs(const ModelDescription& description);

  // ---- Layouts (layout_assignment.cpp).
  void Record(const GraphNode& node, const NodeRequests& requests, std::unique_ptr<Step> step);
  Layout BroadcastLayout(const GraphNode& node, const NodeRequests& requests, size_t rank) const;
  // The value that holds `value`'s elements in `layout` under `shape`, its own logical shape or
  // that shape with leading 1s.
  int32_t InLayout(int32_t value, Layout layout, const Shape& shape);

  // ---- The program (program_build.cpp).
  PreparedModel Build();
  std::vector<bool> LiveSteps() const;

  ImportedGraph& graph;
  const OperatorSet& operators;
  std::deque<PreparedValue> values;  // Grows with transposed copies; references stay valid.
  std::vector<std::unique_ptr<Tensor>> constants;
  std::vector<PendingStep> steps;
  std::map<std::tuple<int32_t, Layout, size_t>, int32_t> transposed;
  int64_t modelBytes = 0;
  int64_t workPerRun = 0;
  int64_t foldingWork = 0;
  std::vector<int32_t> readers;  // By value of the graph: its nodes and its results.
  // By value: the step that writes its buffer, or -1; up to date for the first `indexedSteps`.
  mutable std::vector<int64_t> writers;
  mutable size_t indexedSteps = 0;
};

// Every operand of a step that broadcasts by position gets the same rank.
Shape WithLeadingOnes(const Shape& shape, size_t rank);

}  // namespace ns_qim::runtime
