// Nodes that an earlier step computes as well, as it writes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/graph.h"
#include "runtime/layout_plan.h"
#include "runtime/node_context.h"

namespace ns_qim::runtime {

class StepFusion {
 public:
  // Both outlive the pass; the graph may gain nodes and values as control flow is inlined.
  StepFusion(const ImportedGraph& graph, LayoutPlan& plan);

  // Whether the step that writes one of the node's operands now computes the node too; its
  // result then belongs to that step.
  bool Absorbed(const GraphNode& node, NodeContext& context);

  // Counts the readers of each value over the whole graph, before any node is prepared; then
  // keeps the counts right as the graph gains values and nodes, or retires nodes.
  void CountAllReaders();
  void GrowTo(size_t graphValues);
  void CountReaders(const GraphNode& node, int delta);

 private:
  // The step that writes the buffer of `value`, or -1 for a graph input or a constant.
  int64_t StepWriting(int32_t value) const;
  // Whether the step at `before` may read `value` in `layout` under `shape` without a transpose.
  bool ReadyFor(int32_t value, int64_t before, Layout layout, const Shape& shape) const;

  const ImportedGraph& graph;
  LayoutPlan& plan;
  std::vector<int32_t> readers;  // By value of the graph: its nodes and its results.
  // By value: the step that writes its buffer, or -1; up to date for the first `indexedSteps`.
  mutable std::vector<int64_t> writers;
  mutable size_t indexedSteps = 0;
};

}  // namespace ns_qim::runtime
