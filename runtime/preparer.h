// One preparation of a graph: each node through its operator, and control flow inlined. The
// layouts, the fusion of steps, constant folding and the final build have their own headers.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/feature_description.h"
#include "runtime/layout_plan.h"
#include "runtime/node_context.h"
#include "runtime/prepared_model.h"
#include "runtime/step_fusion.h"

namespace ns_qim::runtime {

// Where each iteration of a loop that is being unrolled has come to.
struct LoopProgress {
  int64_t trips = -1;  // None where the loop runs while its condition holds.
  int64_t iteration = 0;
  std::vector<std::vector<int32_t>> pieces;  // By scan output, a value of each iteration.
};

class Preparer {
 public:
  // The bytes that the model holds already, the work that folding has taken and the nodes of the
  // other programs, where this preparation is that of a subgraph: a branch counts against the
  // model's limits.
  Preparer(ImportedGraph& graph, const OperatorSet& operators, int64_t heldBytes = 0,
           int64_t foldedWork = 0, int64_t enclosingNodes = 0);

  PreparedModel Prepare(const ModelDescription& description);

 private:
  // ---- Nodes (preparation.cpp).
  // Prepares every node of the graph in order, with those that control flow unrolls into.
  void PrepareNodes();
  void PrepareNode(size_t index);
  // The nodes prepared, waiting and being unrolled: what the node limit counts of this program.
  size_t NodeCount() const { return graph.nodes.size() + ahead.size() + unrolled.size(); }
  std::unique_ptr<Step> Claim(NodeContext& context, std::unique_ptr<Step> plain) const;
  void CheckOutputs(const ModelDescription& description);
  PreparedModel Build();

  // ---- If, Loop and Scan (control_flow.cpp, loop_unrolling.cpp).
  void PrepareControlFlow(size_t index);
  void PrepareIf(size_t index);
  void PrepareChosenIf(size_t index, const GraphNode& node, const ImportedGraph& whenTrue,
                       const ImportedGraph& whenFalse);
  void PrepareLoop(size_t index);
  void PrepareScan(size_t index);
  void PrepareBatchedScan(size_t index);
  size_t ScanSequence(size_t at, const GraphNode& node, std::vector<int32_t>& state,
                      std::span<const int32_t> sequences, std::span<const int64_t> axes,
                      std::span<const int64_t> directions, int64_t trips, const std::string& prefix,
                      std::vector<std::vector<int32_t>>& pieces);
  int32_t Take(size_t& at, int32_t value, int64_t position, int64_t axis, const std::string& name);
  // A branch as a program of its own, its captured values given by `node`'s inputs.
  PreparedModel PrepareBranch(const GraphNode& node, const ImportedGraph& branch);
  // Puts the subgraph's nodes after node `at`, its inputs bound to `bound` and its captured values
  // to `node`'s inputs, and returns the values of its outputs. Where `results` is not empty, the
  // outputs are those values instead. Returns where the next node goes.
  size_t Inline(size_t at, const GraphNode& node, const ImportedGraph& subgraph,
                std::span<const int32_t> bound, std::span<const int32_t> results,
                const std::string& prefix, std::vector<int32_t>& outputs);
  // Joins the scan outputs of each iteration into `result`; returns where the next node goes.
  size_t Stack(size_t at, const GraphNode& node, std::vector<int32_t> pieces, int64_t axis,
               bool reversed, int32_t result);
  // Puts a node of the runtime's own at position `at`, right after the node being prepared or the
  // nodes put there before it; returns the position after it.
  size_t InsertNode(size_t at, GraphNode node);
  // A value of the graph's own, named for the log.
  int32_t NewGraphValue(const std::string& name);
  // A constant value of the graph, such as an iteration's number.
  int32_t NewConstant(const std::string& name, Tensor tensor);

  ImportedGraph& graph;
  const OperatorSet& operators;
  LayoutPlan plan;
  StepFusion fusion;
  int64_t foldingWork = 0;
  std::vector<LoopProgress> loops;
  // The nodes not yet prepared, the next one last, and those that the node being prepared unrolls
  // into, in order. The graph's own list holds the nodes prepared and the one being prepared, so
  // that unrolling takes time in proportion to what it adds, not to the graph behind it.
  std::vector<GraphNode> ahead;
  std::vector<GraphNode> unrolled;
  int64_t otherNodes = 0;  // Those of the enclosing programs and of branches prepared before.
  // The values that hold a subgraph's constants once it is inlined. Subgraphs are never changed,
  // and the nodes that hold them outlive the preparation.
  std::map<const Tensor*, int32_t> inlinedConstants;
};

// The subgraph that a node of control flow holds under `name`; refuses one that is missing.
const ImportedGraph& SubgraphOf(const GraphNode& node, std::string_view name);
// The inputs that the node lists itself, before those that its subgraphs capture.
size_t OwnOperands(const GraphNode& node);
// An INT64 or BOOL scalar of the graph's own.
Tensor ScalarOf(DataType type, int64_t value);

}  // namespace ns_qim::runtime
