// If, Loop and Scan. What is known at load becomes ordinary nodes of the graph: an If whose
// condition is a constant gives way to its branch, and loops are unrolled (loop_unrolling.cpp),
// so that folding, fusion and the primitive libraries' claims see every node. Only an If whose
// condition the model computes is left to choose at run time, between two programs of its own.
#include <algorithm>
#include <string>

#include "runtime/branch_step.h"
#include "runtime/graph_rules.h"
#include "runtime/limits.h"
#include "runtime/preparer.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

// Gives a shape as in [1,3,224], without spaces; a scalar gives [].
std::string ShapeText(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(shape[i]);
  }
  text += ']';
  return text;
}

const char* TypeText(DataType type) {
  switch (type) {
    case DataType::FLOAT:
      return "float";
    case DataType::BOOL:
      return "bool";
    default:
      return "integer";
  }
}

}  // namespace

// The result refers to the graph that the attribute holds, not to a copy, so that graph must
// outlive its use. Refuse does not return, which is why nothing follows it.
const ImportedGraph& SubgraphOf(const GraphNode& node, std::string_view name) {
  for (const auto& [key, attribute] : node.attributes) {
    if (key == name && attribute.kind == Attribute::Kind::GRAPH && attribute.g) return *attribute.g;
  }
  PrepareContext::Refuse("the subgraph '" + std::string(name) + "' is missing");
}

// The values that subgraphs capture follow the node's own operands in its inputs. An If with one
// condition and three captures has four inputs, and 4 - 3 leaves 1. The count is unsigned, so
// captures must never exceed the number of inputs.
size_t OwnOperands(const GraphNode& node) { return node.inputs.size() - node.captures; }

// The tensor has rank 0 and thus one element. Every type but BOOL is written as a 64-bit integer,
// so a caller may ask only for BOOL or INT64.
Tensor ScalarOf(DataType type, int64_t value) {
  Tensor tensor(type, {});
  if (type == DataType::BOOL) {
    tensor.Data<uint8_t>()[0] = value != 0 ? 1 : 0;
  } else {
    tensor.Data<int64_t>()[0] = value;
  }
  return tensor;
}

// Whatever is neither an If nor a Loop is taken for a Scan, so the caller must pass no other node.
// The name is a reference into the graph's nodes and must not be read once one of these calls has
// begun to change them.
void Preparer::PrepareControlFlow(size_t index) {
  const std::string& op = graph.nodes[index].opType;
  if (op == "If") return PrepareIf(index);
  if (op == "Loop") return PrepareLoop(index);
  PrepareScan(index);
}

// Both branches are checked even when a constant condition will discard one of them, so a
// malformed branch is refused either way.
void Preparer::PrepareIf(size_t index) {
  const GraphNode node = graph.nodes[index];  // Inlining moves the nodes.
  if (OwnOperands(node) != 1 || node.inputs[0] == kAbsent) {
    PrepareContext::Refuse("an If takes exactly one condition");
  }
  const ImportedGraph* branches[] = {&SubgraphOf(node, "then_branch"),
                                     &SubgraphOf(node, "else_branch")};
  for (const ImportedGraph* branch : branches) {
    if (!branch->inputs.empty()) PrepareContext::Refuse("a branch of an If takes no inputs");
    if (branch->outputs.size() != node.outputs.size()) {
      PrepareContext::Refuse("a branch gives " + std::to_string(branch->outputs.size()) +
                             " results where the If has " + std::to_string(node.outputs.size()));
    }
  }
  const ValueInfo& condition = plan.values[node.inputs[0]].info;
  if (condition.type != DataType::BOOL || ElementCount(condition.shape) != 1) {
    PrepareContext::Refuse("the condition of an If is not a single boolean");
  }

  // The condition's value is copied into a bool at once, since inlining adds values to the plan
  // and may move the entry that this reference points to.
  if (condition.constant) {
    const bool holds = condition.constant->Data<uint8_t>()[0] != 0;
    // The If stops reading its condition and captures, and the inlined nodes count their own reads
    // as they are added. This has to come before the inputs are cleared, as the count goes by
    // them. The captures are zeroed with the inputs to keep OwnOperands from wrapping below zero.
    fusion.CountReaders(graph.nodes[index], -1);
    graph.nodes[index].inputs.clear();
    graph.nodes[index].captures = 0;
    const std::string prefix =
        (node.name.empty() ? std::string("If") : node.name) + (holds ? "/then/" : "/else/");
    std::vector<int32_t> outputs;
    // The copy of the node is passed, not the one in the graph, because the captures are looked up
    // in its inputs, which the graph's node has just lost.
    Inline(index + 1, node, *branches[holds ? 0 : 1], {}, node.outputs, prefix, outputs);
    return;
  }
  PrepareChosenIf(index, node, *branches[0], *branches[1]);
}

// Both branches become programs, and the If one step that runs the one its condition picks.
void Preparer::PrepareChosenIf(size_t index, const GraphNode& node, const ImportedGraph& whenTrue,
                               const ImportedGraph& whenFalse) {
  const ImportedGraph* branches[] = {&whenTrue, &whenFalse};
  BranchProgram programs[2];
  PreparedModel prepared[2];
  const char* names[] = {"then_branch", "else_branch"};
  for (int b = 0; b < 2; ++b) {
    // A refusal from inside names only the branch's own nodes, so the label of the If and the
    // branch are put in front of it.
    try {
      prepared[b] = PrepareBranch(node, *branches[b]);
    } catch (const Refusal& why) {
      throw Refusal(NodeLabel(graph, index) + ", in its " + names[b] + ": " + why.what());
    }
  }
  // One set of outputs serves both programs, so each result must have the same type and shape
  // whichever branch runs. PrepareBranch leaves all results row-major, which makes the shapes
  // comparable as they are.
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const TensorView a = prepared[0].program->View(prepared[0].outputs[i]);
    const TensorView b = prepared[1].program->View(prepared[1].outputs[i]);
    if (a.type != b.type || !std::ranges::equal(a.shape, b.shape)) {
      PrepareContext::Refuse("its branches give result " + std::to_string(i) + " as " +
                             TypeText(a.type) + ShapeText(a.shape) + " and " + TypeText(b.type) +
                             ShapeText(b.shape));
    }
  }

  PendingStep pending;
  // Counts the elements that a run copies in and out. With a captured value of 100 elements, a
  // captured constant of 50 and a result of 10, it is 110; branches of 1000 and 400 operations
  // then make the step's work 1110.
  int64_t copied = 0;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    const int32_t input = node.inputs[i];
    const Shape shape = plan.values[input].info.shape;
    pending.inputs.push_back(plan.InLayout(input, Layout::ROW_MAJOR, shape));
    pending.inputShapes.push_back(shape);
    // Operand 0 is the condition, which is only read, and constants are already part of the branch
    // programs, so neither is copied.
    if (i > 0 && !plan.values[input].info.constant) copied += ElementCount(shape);
  }
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const TensorView result = prepared[0].program->View(prepared[0].outputs[i]);
    const Shape shape(result.shape.begin(), result.shape.end());
    const int32_t output = node.outputs[i];
    plan.values[output].info = {result.type, shape};
    plan.values[output].owner = output;
    plan.values[output].layout = Layout::ROW_MAJOR;
    pending.outputs.push_back(output);
    pending.outputShapes.push_back(shape);
    copied += ElementCount(shape);
  }
  // A run costs the dearer branch.
  pending.work = std::max(prepared[0].workPerRun, prepared[1].workPerRun) + copied;
  // Moved out only here, since the comparison, the result shapes and the work above still read the
  // prepared models.
  for (int b = 0; b < 2; ++b) {
    programs[b].program = std::move(prepared[b].program);
    programs[b].inputs = std::move(prepared[b].inputs);
    programs[b].outputs = std::move(prepared[b].outputs);
  }
  // The programs' inputs were set up in the order of the captured values they stand for.
  for (int b = 0; b < 2; ++b) {
    // This must skip exactly the constants that PrepareBranch skips, or the inputs and operands
    // would no longer pair up. Captures of operands 1, 2 and 3, where 2 is constant, give the
    // operands 1 and 3.
    for (const auto& [local, operand] : branches[b]->captured) {
      if (!plan.values[node.inputs[operand]].info.constant) programs[b].operands.push_back(operand);
    }
  }
  pending.step = MakeBranchStep(std::move(programs[0]), std::move(programs[1]));
  plan.steps.push_back(std::move(pending));
}

// The branch sees the enclosing graph's constants as its own, and reads its other values as inputs
// that the step fills.
PreparedModel Preparer::PrepareBranch(const GraphNode& node, const ImportedGraph& branch) {
  // Works on a copy, because the rules rewrite the graph, its constants are moved out below and
  // its inputs grow. The inner preparer is built on this copy.
  ImportedGraph own = branch;
  ApplyGraphRules(own);
  // The inner preparer starts from the totals reached so far, so that the limits on memory,
  // folding and nodes hold for the whole model and not for each branch alone.
  Preparer inner(own, operators, plan.modelBytes, foldingWork,
                 otherNodes + static_cast<int64_t>(NodeCount()));
  for (auto& [value, tensor] : own.constants) inner.plan.AddConstant(value, std::move(tensor));
  for (const auto& [local, operand] : own.captured) {
    const ValueInfo& outer = plan.values[node.inputs[operand]].info;
    if (outer.constant) {
      // The whole entry is taken over, including its pointer to the tensor, so the constant is
      // shared with the enclosing plan and can be folded in the branch without being added again.
      inner.plan.values[local].info = outer;
      continue;
    }
    inner.plan.values[local].info = {outer.type, outer.shape};
    inner.plan.values[local].owner = local;
    own.inputs.push_back(local);
  }
  inner.PrepareNodes();
  for (int32_t& output : own.outputs) {
    // Done before Build, so that any change of layout this needs becomes part of the branch's
    // program.
    output = inner.plan.InLayout(output, Layout::ROW_MAJOR, inner.plan.values[output].info.shape);
  }
  PreparedModel prepared = inner.Build();
  // These totals replace the outer ones instead of being added, as the inner preparer began from
  // them: if it starts at 100 bytes and ends at 140, the model stands at 140.
  plan.modelBytes = inner.plan.modelBytes;
  foldingWork = inner.foldingWork;
  otherNodes += static_cast<int64_t>(own.nodes.size());
  return prepared;
}

// Copies the subgraph's nodes into this graph, translating value numbers through a map from the
// subgraph's to the graph's. Captures, bound inputs and constants are mapped first, and other
// values get new numbers when a node writes them. With empty results, the caller receives the
// values just as the subgraph yields them. Returns the position after the last node added.
size_t Preparer::Inline(size_t at, const GraphNode& node, const ImportedGraph& subgraph,
                        std::span<const int32_t> bound, std::span<const int32_t> results,
                        const std::string& prefix, std::vector<int32_t>& outputs) {
  if (bound.size() != subgraph.inputs.size()) {
    PrepareContext::Refuse("its subgraph takes " + std::to_string(subgraph.inputs.size()) +
                           " inputs where " + std::to_string(bound.size()) + " are given");
  }
  // With the nodes of every other program of the model.
  const size_t added = subgraph.nodes.size() + subgraph.outputs.size() + 1;
  // Checked before anything is added, with room for an Identity per output: a subgraph of 20 nodes
  // and 2 outputs counts as 23.
  if (static_cast<size_t>(otherNodes) + NodeCount() + added > static_cast<size_t>(kMaxNodes)) {
    PrepareContext::Refuse("unrolling it would make more than " + std::to_string(kMaxNodes) +
                           " nodes");
  }
  std::vector<int32_t> map(subgraph.valueNames.size(), kAbsent);
  for (const auto& [local, operand] : subgraph.captured) map[local] = node.inputs[operand];
  for (size_t i = 0; i < bound.size(); ++i) map[subgraph.inputs[i]] = bound[i];
  // Every iteration of a loop reads the same constants of its body: they are held once.
  for (const auto& [local, tensor] : subgraph.constants) {
    // The key is the tensor's address, so the subgraph must stay alive and in place as long as
    // these entries are used. The constant keeps the name given by the first iteration that needed
    // it.
    const auto [entry, added] = inlinedConstants.try_emplace(&tensor, kAbsent);
    if (added) entry->second = NewConstant(prefix + subgraph.valueNames[local], tensor);
    map[local] = entry->second;
  }
  // A result that one of the subgraph's nodes writes is written straight into the node's value,
  // once; any other takes a copy that costs nothing, an Identity.
  std::vector<bool> direct(subgraph.outputs.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const int32_t local = subgraph.outputs[i];
    // Already mapped means a capture, a bound input, a constant or an output listed twice. For
    // outputs 7, 7 and results 40, 41, value 7 is written straight into 40 and an Identity copies
    // 40 into 41.
    if (map[local] != kAbsent) continue;
    map[local] = results[i];
    direct[i] = true;
  }
  for (const GraphNode& inner : subgraph.nodes) {
    if (inner.opType == "Constant") continue;  // Its value is among the constants.
    GraphNode copy = inner;
    if (!copy.name.empty()) copy.name = prefix + copy.name;
    // Relies on each node coming after those whose results it reads, since an unmapped input would
    // turn into an absent one. Nested subgraphs need no rewriting here: they name their captures
    // by position among these inputs.
    for (int32_t& input : copy.inputs) {
      if (input != kAbsent) input = map[input];
    }
    for (int32_t& output : copy.outputs) {
      if (map[output] == kAbsent) map[output] = NewGraphValue(prefix + subgraph.valueNames[output]);
      output = map[output];
    }
    at = InsertNode(at, std::move(copy));
  }
  // Cleared only now that the bound values are in the map, so a loop may pass one iteration's
  // outputs as the next one's bound values in the same vector. The results are still read below
  // and must not lie in it.
  outputs.clear();
  for (size_t i = 0; i < subgraph.outputs.size(); ++i) {
    const int32_t value = map[subgraph.outputs[i]];
    if (results.empty() || direct[i]) {
      outputs.push_back(value);
      continue;
    }
    GraphNode identity;
    identity.name = prefix + "result " + std::to_string(i);
    identity.opType = "Identity";
    identity.inputs = {value};
    identity.outputs = {results[i]};
    at = InsertNode(at, std::move(identity));
    outputs.push_back(results[i]);
  }
  return at;
}

// The node is appended to the unrolled list, so the order of calls is the order of the nodes; the
// position only advances with it.
size_t Preparer::InsertNode(size_t at, GraphNode node) {
  fusion.CountReaders(node, 1);
  unrolled.push_back(std::move(node));
  return at + 1;
}

// The plan, the names and the reader counts are indexed by the same value number, so they have to
// grow together.
int32_t Preparer::NewGraphValue(const std::string& name) {
  const int32_t value = plan.NewValue();
  // Resized to the plan's length rather than extended by one, which also covers values that the
  // plan made without a name here.
  graph.valueNames.resize(plan.values.size());
  graph.valueNames[value] = name;
  fusion.GrowTo(graph.valueNames.size());
  return value;
}

// The tensor is taken by value: Inline passes one that the subgraph keeps, so it is copied there,
// and a caller that is done with its tensor can move it in.
int32_t Preparer::NewConstant(const std::string& name, Tensor tensor) {
  return plan.AddConstant(NewGraphValue(name), std::move(tensor));
}

}  // namespace ns_qim::runtime
