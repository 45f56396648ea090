/*
 * Turns an imported graph and its description into a model that is ready to run. The graph rules
 * come first, then the nodes are prepared one by one, and each ends as constants, as part of a
 * fusion or as a record in the plan. The plan is the shared state: a node finds the type and shape
 * of its inputs there, so constants and graph inputs are entered before the first node and
 * producers must come before their readers. The outputs are checked against the description once
 * their shapes are known, and the program is built last.
 */
#include "runtime/preparation.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/feature_description.h"
#include "runtime/constant_folding.h"
#include "runtime/graph_rules.h"
#include "runtime/limits.h"
#include "runtime/preparer.h"
#include "runtime/program_build.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

namespace {

// The first entry that matches in name and opset range wins, in the order of the families. A match
// in name alone is remembered, so the refusal can tell an unknown operator from one known at other
// opsets.
const OperatorEntry& FindOperator(const OperatorSet& operators, const std::string& name,
                                  int opset) {
  bool known = false;
  for (const std::span<const OperatorEntry> family : operators.families) {
    for (const OperatorEntry& entry : family) {
      if (entry.name != name) continue;
      known = true;
      if (entry.firstOpset <= opset && opset <= entry.lastOpset) return entry;
    }
  }
  const std::string where = known ? " at opset " + std::to_string(opset) : std::string();
  PrepareContext::Refuse("operator " + name + " is not supported" + where);
}

}  // namespace

const OperatorSet& BuiltInOperators() {
  static const OperatorSet builtIn{{StructuralOperators(), ElementwiseOperators(), HeavyOperators(),
                                    MoreElementwiseOperators(), LocalNormalizationOperators(),
                                    SamplingOperators(), IndexingOperators(), QuantizedOperators()},
                                   AcceleratedOperators()};
  return builtIn;
}

Preparer::Preparer(ImportedGraph& graph, const OperatorSet& operators, int64_t heldBytes,
                   int64_t foldedWork, int64_t enclosingNodes)
    : graph(graph),
      operators(operators),
      plan(graph.valueNames.size(), heldBytes + graph.bytes),
      fusion(graph, plan),
      foldingWork(foldedWork),
      otherNodes(enclosingNodes) {}

PreparedModel Preparer::Prepare(const ModelDescription& description) {
  // The import has counted them.
  for (auto& [value, tensor] : graph.constants) plan.KeepConstant(value, std::move(tensor));
  // Inputs are matched to their descriptions by position. The shape comes from the description and
  // the type is float, whatever the graph itself declares.
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    const std::vector<int32_t>& shape = description.inputs[i].shape;
    const int32_t input = graph.inputs[i];
    plan.values[input].info = {DataType::FLOAT, Shape(shape.begin(), shape.end())};
    plan.values[input].owner = input;
  }
  PrepareNodes();
  CheckOutputs(description);
  plan.JoinProducers(graph.outputs);
  // An image is converted as it is copied in, so it can be laid out as its readers want for free.
  std::vector<bool> channelsLast(graph.inputs.size());
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    if (description.inputs[i].kind != FeatureKind::IMAGE) continue;
    // A result other than kAbsent takes the input's place before Build reads graph.inputs, and the
    // flag records that this input is now filled with its channels last.
    const int32_t copy = plan.DropInputTranspose(graph.inputs[i], graph.outputs);
    if (copy == kAbsent) continue;
    graph.inputs[i] = copy;
    channelsLast[i] = true;
  }
  PreparedModel prepared = Build();
  prepared.channelsLastInputs = std::move(channelsLast);
  return prepared;
}

void Preparer::PrepareNodes() {
  fusion.CountAllReaders();
  // The stack is reversed so that its back is the next node. The readers are counted before this,
  // while graph.nodes still holds its nodes.
  ahead.assign(std::make_move_iterator(graph.nodes.rbegin()),
               std::make_move_iterator(graph.nodes.rend()));
  graph.nodes.clear();
  graph.nodes.reserve(ahead.size());
  while (!ahead.empty()) {
    graph.nodes.push_back(std::move(ahead.back()));
    ahead.pop_back();
    PrepareNode(graph.nodes.size() - 1);
    // Unrolled nodes run next, ahead of what remains of the graph. Pushed in reverse, {x, y} on
    // top of a waiting B leaves the stack as B, y, x, which pops x first.
    std::move(unrolled.rbegin(), unrolled.rend(), std::back_inserter(ahead));
    unrolled.clear();
  }
}

void Preparer::PrepareNode(size_t index) {
  const GraphNode& node = graph.nodes[index];
  if (node.opType == "Constant") return;  // The import has made its value a constant.
  if (node.opType == "If" || node.opType == "Loop" || node.opType == "Scan") {
    try {
      return PrepareControlFlow(index);
    } catch (const Unsupported& why) {
      RefuseNode(graph, index, why.what());
    }
  }
  std::vector<const ValueInfo*> inputs;
  // An absent optional input counts as constant, and so a node without inputs is folded as well.
  bool allConstant = true;
  for (const int32_t input : node.inputs) {
    inputs.push_back(input == kAbsent ? nullptr : &plan.values[input].info);
    allConstant = allConstant && (input == kAbsent || plan.values[input].info.constant);
  }
  const int opset = node.opset != 0 ? node.opset : graph.opset;
  NodeContext context(node, opset, std::move(inputs));
  context.SetBytesLeft(kMaxModelBytes - plan.modelBytes);
  try {
    std::unique_ptr<Step> step = FindOperator(operators, node.opType, opset).prepare(context);
    context.CheckDeclared();
    const bool computes = std::ranges::any_of(context.Requests().outputs, [](const auto& output) {
      return output.kind == Kind::COMPUTED;
    });
    if (computes && !step) PrepareContext::Refuse("the operator gave no step for its results");
    // Constant and aliased outputs need no work at run time, so a step returned beside them is
    // dropped.
    if (!computes) step.reset();
    // Folding comes before fusion and claims, so it runs the operator's plain step and leaves none
    // in the program.
    if (allConstant) return FoldConstants(plan, node, context.Requests(), step.get(), foldingWork);
    // A permute of the channels to the end and back, as networks do around a layer normalisation
    // over the channels, is no copy where its source already lies the way it asks.
    if (step && node.opType == "Transpose" && plan.DefineMovedChannels(node, context.Ints("perm")))
      return;
    if (step && fusion.Absorbed(node, context))
      return plan.CountBytes(context.Requests().heldBytes);
    // The claim must precede the next two calls: a faster step may bring its own requests, and
    // those are the ones to count and record.
    if (step) step = Claim(context, std::move(step));
    plan.CountBytes(context.Requests().heldBytes);
    plan.Record(node, context.Requests(), std::move(step));
  } catch (const Unsupported& why) {
    RefuseNode(graph, index, why.what());
  }
}

// A primitive library may offer a faster step; one that declines or refuses changes nothing.
std::unique_ptr<Step> Preparer::Claim(NodeContext& context, std::unique_ptr<Step> plain) const {
  for (const ClaimEntry& entry : operators.claims) {
    if (entry.name != context.OpType()) continue;
    // The requests of the plain step are set aside here and put back when an entry declines or
    // throws, so the next entry, and finally the plain step, find them as they were. A claim that
    // succeeds keeps its own.
    NodeRequests saved = context.BeginClaim();
    try {
      if (std::unique_ptr<Step> faster = entry.claim(context)) return faster;
    } catch (const Unsupported&) {
    }
    context.RestoreRequests(std::move(saved));
  }
  return plain;
}

void Preparer::CheckOutputs(const ModelDescription& description) {
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    const FeatureDescription& feature = description.outputs[i];
    const Shape& shape = plan.values[graph.outputs[i]].info.shape;
    const int64_t count = ElementCount(shape);
    if (count != static_cast<int64_t>(feature.Count())) {
      throw Refusal("output '" + feature.name + "' has " + std::to_string(count) +
                    " values where the description has " + std::to_string(feature.Count()));
    }
    // An array may have another rank than its description, whose extents then only hold its
    // values in another grouping; at the same rank they must be the graph's.
    const bool sameRank = shape.size() == feature.shape.size();
    // The rank test also keeps std::equal within feature.shape. A graph shape of {1, 2, 3} passes
    // for a described {2, 3}, but {3, 2} does not, although both hold 6 values.
    if (sameRank && !std::equal(shape.begin(), shape.end(), feature.shape.begin())) {
      throw Refusal("output '" + feature.name +
                    "' has another shape than described: " + ShapeText(shape) + " in the graph, " +
                    ShapeText(feature.shape) + " in the description");
    }
    // Only the last two extents must be height and width; the leading ones are held by the count
    // above.
    const bool isPlane = feature.kind == FeatureKind::IMAGE && shape.size() >= 2 &&
                         feature.shape.size() >= 2 && shape.back() == feature.Width() &&
                         shape[shape.size() - 2] == feature.Height();
    if (feature.kind == FeatureKind::IMAGE && !isPlane) {
      throw Refusal("output '" + feature.name + "' is not a plane of the described size");
    }
    // The caller reads row-major elements.
    const int32_t output = graph.outputs[i];
    // The value in row-major order may be another one, so it replaces the output before Build
    // reads the list.
    graph.outputs[i] = plan.InLayout(output, Layout::ROW_MAJOR, plan.values[output].info.shape);
  }
}

PreparedModel Preparer::Build() { return BuildProgram(plan, graph.inputs, graph.outputs); }

// Takes the graph by value because preparation uses it up: constants and nodes are moved out of
// it. The rules run before the Preparer is constructed, since that sizes its plan from the graph's
// values and bytes.
PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description,
                      const OperatorSet& operators) {
  ApplyGraphRules(graph);
  return Preparer(graph, operators).Prepare(description);
}

}  // namespace ns_qim::runtime
