// Loops become their iterations, each a renamed copy of the body. A Loop goes one iteration at a
// time, so that each iteration's condition is known, folded from what came before, when the next
// one is decided; a condition that only a run could tell is refused. A Scan's trip count is the
// extent of its scanned axis, known at load, and it is unrolled at once.
#include <algorithm>
#include <string>

#include "runtime/preparer.h"

namespace ns_qim::runtime {
namespace {

using Kind = Attribute::Kind;

// The attribute's integers, whose number must be `count`, one for each scanned input or output. A
// missing attribute gives `count` zeros, which the callers read as forward directions and first
// axes.
std::vector<int64_t> IntsOf(const GraphNode& node, std::string_view name, size_t count) {
  for (const auto& [key, attribute] : node.attributes) {
    if (key != name) continue;
    if (attribute.kind != Kind::INTS || attribute.ints.size() != count) {
      PrepareContext::Refuse("attribute '" + std::string(name) + "' does not hold " +
                             std::to_string(count) + " integers");
    }
    return attribute.ints;
  }
  return std::vector<int64_t>(count, 0);
}

// An attribute of this name but of another kind is passed over, so it is refused as missing.
int64_t IntOf(const GraphNode& node, std::string_view name) {
  for (const auto& [key, attribute] : node.attributes) {
    if (key == name && attribute.kind == Kind::INT) return attribute.i;
  }
  PrepareContext::Refuse("attribute '" + std::string(name) + "' is missing");
}

// The one value of a constant scalar operand; refuses one that a run would compute.
int64_t KnownScalar(const ValueInfo& info, DataType type, const char* what) {
  // This test comes first because the value is read through `info.constant` below.
  if (!info.constant) {
    PrepareContext::Refuse(std::string("its ") + what + " is computed from data at run time");
  }
  // Counting elements rather than testing the rank lets a tensor of shape {1} pass as well as one
  // of shape {}.
  if (info.type != type || ElementCount(info.shape) != 1) {
    PrepareContext::Refuse(std::string("its ") + what + " is not a single " +
                           (type == DataType::BOOL ? "boolean" : "64-bit integer"));
  }
  // A boolean is stored as a byte, and a nonzero byte gives 1, so callers may compare the result
  // with 0.
  return type == DataType::BOOL ? int64_t{info.constant->Data<uint8_t>()[0] != 0}
                                : info.constant->Data<int64_t>()[0];
}

// Runs before the directions are used as truth values, where a 2 or a -1 would otherwise pass for
// backward.
void CheckDirections(const std::vector<int64_t>& directions) {
  for (const int64_t direction : directions) {
    if (direction != 0 && direction != 1) PrepareContext::Refuse("a scan direction is not 0 or 1");
  }
}

// For a node named "enc", iteration 3 gives "enc/3/"; a node without a name uses its operator
// type, as in "Loop/3/". The number keeps the copies of one body apart.
std::string PrefixOf(const GraphNode& node, int64_t iteration) {
  return (node.name.empty() ? node.opType : node.name) + "/" + std::to_string(iteration) + "/";
}

GraphNode NodeOf(std::string name, std::string opType, std::vector<int32_t> inputs,
                 std::vector<int32_t> outputs) {
  GraphNode node;
  node.name = std::move(name);
  node.opType = std::move(opType);
  node.inputs = std::move(inputs);
  node.outputs = std::move(outputs);
  return node;
}

Attribute IntAttribute(int64_t value) {
  Attribute attribute;
  attribute.kind = Kind::INT;
  attribute.i = value;
  return attribute;
}

}  // namespace

// One call settles one iteration. Either the loop has ended and its results are tied to the last
// values, or one copy of the body is inserted with a Loop node for the rest behind it, which comes
// back here in its turn. With a trip count of 2 there are three visits: iteration 0, iteration 1,
// and the one that finds 2 == 2 and writes the results.
void Preparer::PrepareLoop(size_t index) {
  const GraphNode node = graph.nodes[index];  // Inlining moves the nodes.
  const ImportedGraph& body = SubgraphOf(node, "body");
  const size_t operands = OwnOperands(node);
  if (operands < 2) PrepareContext::Refuse("a Loop takes a trip count and a condition first");
  const size_t carried = operands - 2;
  // The body takes the iteration number and the condition before the carried values, and gives a
  // condition before its results. A Loop of 5 operands and 4 results carries 3 values and has 1
  // scan output, so its body needs 5 inputs and 5 outputs. The last test keeps the subtraction for
  // `scans` from wrapping.
  if (body.inputs.size() != carried + 2 || body.outputs.size() != node.outputs.size() + 1 ||
      node.outputs.size() < carried) {
    PrepareContext::Refuse("its body does not take and give the values that the Loop carries");
  }
  const size_t scans = node.outputs.size() - carried;

  // Negative for a Loop not yet begun; otherwise the index in `loops` of the trip count, iteration
  // and scan pieces that earlier visits left.
  int32_t progressAt = node.progress;
  if (progressAt < 0) {
    LoopProgress started;
    if (node.inputs[0] != kAbsent) {
      // A negative trip count is raised to 0, since the end is found by equality with the
      // iteration, which counts up from the start.
      started.trips = std::max<int64_t>(
          0, KnownScalar(plan.values[node.inputs[0]].info, DataType::INT64, "trip count"));
    } else if (node.inputs[1] == kAbsent) {
      PrepareContext::Refuse("it has neither a trip count nor a condition, and never ends");
    }
    started.pieces.resize(scans);
    loops.push_back(std::move(started));
    progressAt = static_cast<int32_t>(loops.size() - 1);
  }
  // An absent condition counts as true, which leaves the trip count alone to end the loop.
  const bool holds = node.inputs[1] == kAbsent || KnownScalar(plan.values[node.inputs[1]].info,
                                                              DataType::BOOL, "condition") != 0;
  // Withdraws this node as a reader while its inputs are still listed; it must come before they
  // are cleared. The emptied node keeps its place, so `index` stays good and the new nodes go in
  // right behind it.
  fusion.CountReaders(graph.nodes[index], -1);
  graph.nodes[index].inputs.clear();
  graph.nodes[index].captures = 0;

  size_t at = index + 1;
  LoopProgress& progress = loops[progressAt];
  // Tested before the body is copied, so a condition that is false at first, or a trip count of 0,
  // gives the initial values as the results.
  if (!holds || progress.iteration == progress.trips) {
    for (size_t c = 0; c < carried; ++c) {
      at = InsertNode(at, NodeOf(PrefixOf(node, progress.iteration) + "result", "Identity",
                                 {node.inputs[2 + c]}, {node.outputs[c]}));
    }
    // Stack refuses an empty list, so a Loop that ends before its first iteration is accepted only
    // if it has no scan outputs.
    for (size_t s = 0; s < scans; ++s) {
      at = Stack(at, node, progress.pieces[s], 0, false, node.outputs[carried + s]);
    }
    return;
  }

  const std::string prefix = PrefixOf(node, progress.iteration);
  // In the order of the body's inputs: iteration number, condition, carried values. A Loop without
  // a condition hands its body a constant true.
  std::vector<int32_t> bound{
      NewConstant(prefix + "iteration", ScalarOf(DataType::INT64, progress.iteration)),
      node.inputs[1] != kAbsent ? node.inputs[1]
                                : NewConstant(prefix + "condition", ScalarOf(DataType::BOOL, 1))};
  bound.insert(bound.end(), node.inputs.begin() + 2,
               node.inputs.begin() + 2 + static_cast<std::ptrdiff_t>(carried));
  std::vector<int32_t> outputs;
  at = Inline(at, node, body, bound, {}, prefix, outputs);
  // The body's outputs are the condition, the carried values, then the scan outputs: with 2
  // carried values, outputs[0] is the condition, outputs[1] and outputs[2] are carried on, and
  // outputs[3] is the first scan piece.
  for (size_t s = 0; s < scans; ++s) progress.pieces[s].push_back(outputs[1 + carried + s]);
  ++progress.iteration;

  // The rest of the loop, from the values this iteration leaves.
  GraphNode rest = node;
  // Makes the next visit resume this loop's entry instead of starting a new count.
  rest.progress = progressAt;
  // The trip count was read into the entry on the first visit and is not needed again.
  rest.inputs[0] = kAbsent;
  // Without a condition of its own a Loop ignores the one its body gives.
  if (node.inputs[1] != kAbsent) rest.inputs[1] = outputs[0];
  // Overwrites just the carried operands; whatever follows them in the inputs, such as captured
  // values, stays for the iterations to come.
  std::copy_n(outputs.begin() + 1, carried, rest.inputs.begin() + 2);
  // Goes behind the copied body, so that the nodes giving its condition come before it.
  InsertNode(at, std::move(rest));
}

// Operands are the states and then the scanned inputs; results are the final states and then the
// scan outputs. With 3 operands and num_scan_inputs 2 there is 1 state. The checks stand before
// the node is emptied and the graph changed.
void Preparer::PrepareScan(size_t index) {
  if (graph.opset < 9) return PrepareBatchedScan(index);
  const GraphNode node = graph.nodes[index];  // Inlining moves the nodes.
  const ImportedGraph& body = SubgraphOf(node, "body");
  const size_t operands = OwnOperands(node);
  const int64_t scanned = IntOf(node, "num_scan_inputs");
  // Requiring at least one scanned input also ensures that the loop below sets `trips`.
  if (scanned < 1 || scanned > static_cast<int64_t>(operands)) {
    PrepareContext::Refuse("num_scan_inputs is not from 1 to the number of inputs");
  }
  const size_t inputs = static_cast<size_t>(scanned);
  const size_t states = operands - inputs;
  if (body.inputs.size() != operands || body.outputs.size() != node.outputs.size() ||
      node.outputs.size() < states) {
    PrepareContext::Refuse("its body does not take and give the values that the Scan carries");
  }
  const size_t scans = node.outputs.size() - states;
  const std::vector<int64_t> inputDirections = IntsOf(node, "scan_input_directions", inputs);
  const std::vector<int64_t> outputDirections = IntsOf(node, "scan_output_directions", scans);
  std::vector<int64_t> inputAxes = IntsOf(node, "scan_input_axes", inputs);
  // These stay as given, since the rank of the results is not known yet; Stack passes them to
  // operators that accept negative axes.
  const std::vector<int64_t> outputAxes = IntsOf(node, "scan_output_axes", scans);
  CheckDirections(inputDirections);
  CheckDirections(outputDirections);

  int64_t trips = -1;
  for (size_t j = 0; j < inputs; ++j) {
    const int32_t input = node.inputs[states + j];
    if (input == kAbsent) PrepareContext::Refuse("a scanned input is left out");
    const Shape& shape = plan.values[input].info.shape;
    // Brings a negative axis into the range from 0 up, as it indexes the shape next and goes to
    // Take later.
    inputAxes[j] = PrepareContext::NormalizeAxis(inputAxes[j], static_cast<int64_t>(shape.size()));
    const int64_t extent = shape[static_cast<size_t>(inputAxes[j])];
    if (trips >= 0 && extent != trips) {
      PrepareContext::Refuse("its scanned inputs differ in the extent of the scanned axis");
    }
    trips = extent;
  }
  // Without scan outputs a scan of no iterations is fine: the initial states pass straight to the
  // results.
  if (trips == 0 && scans > 0) {
    PrepareContext::Refuse("a scan over no element gives outputs of unknown shape");
  }
  fusion.CountReaders(graph.nodes[index], -1);
  graph.nodes[index].inputs.clear();
  graph.nodes[index].captures = 0;

  std::vector<int32_t> state(node.inputs.begin(),
                             node.inputs.begin() + static_cast<std::ptrdiff_t>(states));
  // Points into the local copy of the node, which stays put while nodes are inserted into the
  // graph.
  const std::span<const int32_t> sequences(node.inputs.data() + states, inputs);
  std::vector<std::vector<int32_t>> pieces(scans);
  const std::string prefix = (node.name.empty() ? node.opType : node.name) + "/";
  size_t at = ScanSequence(index + 1, node, state, sequences, inputAxes, inputDirections, trips,
                           prefix, pieces);
  // `state` now names what the last iteration gave, or the initial operands where there was none.
  for (size_t c = 0; c < states; ++c) {
    at = InsertNode(at, NodeOf(prefix + "result", "Identity", {state[c]}, {node.outputs[c]}));
  }
  for (size_t k = 0; k < scans; ++k) {
    at = Stack(at, node, pieces[k], outputAxes[k], outputDirections[k] != 0,
               node.outputs[states + k]);
  }
}

// Before opset 9 a Scan takes the lengths of its sequences first, and each of its operands and
// results has an axis of batches first; a scanned input has its sequence second. Each batch is a
// scan of its own, and its results are stacked on that axis.
void Preparer::PrepareBatchedScan(size_t index) {
  // An input of shape {2, 5, 3} is two batches of five steps: Take gives {5, 3} for a batch and
  // {3} for a step. Scan pieces of shape {4} stack to {5, 4} for the batch and to {2, 5, 4} for
  // the result.
  const GraphNode node = graph.nodes[index];  // Inlining moves the nodes.
  const ImportedGraph& body = SubgraphOf(node, "body");
  const size_t operands = OwnOperands(node);
  const int64_t scanned = IntOf(node, "num_scan_inputs");
  if (scanned < 1 || scanned + 1 > static_cast<int64_t>(operands)) {
    PrepareContext::Refuse("num_scan_inputs is not from 1 to the number of inputs after the first");
  }
  const size_t inputs = static_cast<size_t>(scanned);
  // The sequence lengths are neither a state nor scanned: 4 operands with 2 scanned inputs leave 1
  // state. The body does not receive them either.
  const size_t states = operands - 1 - inputs;
  if (body.inputs.size() != operands - 1 || body.outputs.size() != node.outputs.size() ||
      node.outputs.size() < states) {
    PrepareContext::Refuse("its body does not take and give the values that the Scan carries");
  }
  const size_t scans = node.outputs.size() - states;
  const std::vector<int64_t> directions = IntsOf(node, "directions", inputs);
  CheckDirections(directions);

  int64_t batches = -1;
  int64_t trips = -1;
  for (size_t j = 0; j < operands - 1; ++j) {
    const int32_t input = node.inputs[1 + j];
    if (input == kAbsent) PrepareContext::Refuse("an input after the first is left out");
    const Shape& shape = plan.values[input].info.shape;
    const bool sequence = j >= states;
    // A state needs only its axis of batches, a scanned input the axis of its sequence too; this
    // must hold before shape[0] and shape[1] are read.
    if (shape.size() < (sequence ? 2U : 1U)) {
      PrepareContext::Refuse("an input lacks the axis of batches or of the sequence");
    }
    if ((batches >= 0 && shape[0] != batches) || (sequence && trips >= 0 && shape[1] != trips)) {
      PrepareContext::Refuse("its inputs differ in the number of batches or in sequence length");
    }
    batches = shape[0];
    if (sequence) trips = shape[1];
  }
  if (node.inputs[0] != kAbsent) {
    const ValueInfo& lengths = plan.values[node.inputs[0]].info;
    if (!lengths.constant) {
      PrepareContext::Refuse("its sequence lengths are computed from data at run time");
    }
    // Lengths are accepted only where they change nothing: with 2 batches of 5 steps, {5, 5}
    // passes and {5, 4} is refused. The element count is compared first because `batches` elements
    // are then read.
    if (lengths.type != DataType::INT64 || ElementCount(lengths.shape) != batches ||
        !std::all_of(lengths.constant->Data<int64_t>(), lengths.constant->Data<int64_t>() + batches,
                     [&](int64_t length) { return length == trips; })) {
      PrepareContext::Refuse("sequences shorter than their axis are not supported");
    }
  }
  // No batch would leave nothing to stack, even for the states, so unlike a scan without batches
  // this is refused whether or not there are scan outputs.
  if (batches == 0 || (trips == 0 && scans > 0)) {
    PrepareContext::Refuse("a scan over no element gives outputs of unknown shape");
  }
  fusion.CountReaders(graph.nodes[index], -1);
  graph.nodes[index].inputs.clear();
  graph.nodes[index].captures = 0;

  size_t at = index + 1;
  // Taking a batch removes axis 0, which moves the sequence from axis 1 to axis 0.
  const std::vector<int64_t> axes(inputs, 0);
  std::vector<std::vector<int32_t>> finalStates(states);
  std::vector<std::vector<int32_t>> batchResults(scans);
  for (int64_t b = 0; b < batches; ++b) {
    const std::string prefix = PrefixOf(node, b);
    std::vector<int32_t> state;
    std::vector<int32_t> sequences;
    for (size_t j = 0; j < operands - 1; ++j) {
      // Take moves `at` past its Gather, so the slices of a batch stand before the iterations that
      // read them.
      const int32_t taken =
          Take(at, node.inputs[1 + j], b, 0, prefix + "batch " + std::to_string(j));
      (j < states ? state : sequences).push_back(taken);
    }
    std::vector<std::vector<int32_t>> pieces(scans);
    at = ScanSequence(at, node, state, sequences, axes, directions, trips, prefix, pieces);
    // ScanSequence has replaced the entries of `state` by this batch's final ones.
    for (size_t c = 0; c < states; ++c) finalStates[c].push_back(state[c]);
    for (size_t k = 0; k < scans; ++k) {
      // The pieces of one batch are joined into a value of their own first; joining all batches at
      // once would run their steps together on one axis.
      const int32_t result = NewGraphValue(prefix + "scan output " + std::to_string(k));
      at = Stack(at, node, pieces[k], 0, false, result);
      batchResults[k].push_back(result);
    }
  }
  for (size_t c = 0; c < states; ++c)
    at = Stack(at, node, finalStates[c], 0, false, node.outputs[c]);
  for (size_t k = 0; k < scans; ++k) {
    at = Stack(at, node, batchResults[k], 0, false, node.outputs[states + k]);
  }
}

// The iterations over one set of sequences, from `state`, which is left as the last iteration
// leaves it; each iteration's scan outputs are added to `pieces`.
size_t Preparer::ScanSequence(size_t at, const GraphNode& node, std::vector<int32_t>& state,
                              std::span<const int32_t> sequences, std::span<const int64_t> axes,
                              std::span<const int64_t> directions, int64_t trips,
                              const std::string& prefix,
                              std::vector<std::vector<int32_t>>& pieces) {
  const ImportedGraph& body = SubgraphOf(node, "body");
  std::vector<int32_t> outputs;
  for (int64_t t = 0; t < trips; ++t) {
    const std::string step = prefix + std::to_string(t) + "/";
    // The body takes its states first, then one slice of each sequence.
    std::vector<int32_t> bound = state;
    for (size_t j = 0; j < sequences.size(); ++j) {
      // Backward over 4 elements, iterations 0 to 3 take positions 3, 2, 1, 0.
      const int64_t position = directions[j] ? trips - 1 - t : t;
      bound.push_back(
          Take(at, sequences[j], position, axes[j], step + "slice " + std::to_string(j)));
    }
    // The results are read from index 0 on each pass, so `outputs` must hold this iteration's
    // values alone afterwards.
    at = Inline(at, node, body, bound, {}, step, outputs);
    // The new states feed the next iteration; those after them are the scan outputs, in the order
    // of `pieces`.
    std::copy_n(outputs.begin(), state.size(), state.begin());
    for (size_t k = 0; k < pieces.size(); ++k) pieces[k].push_back(outputs[state.size() + k]);
  }
  return at;
}

// The part of `value` at `position` of `axis`, without that axis, by a Gather inserted at `at`.
int32_t Preparer::Take(size_t& at, int32_t value, int64_t position, int64_t axis,
                       const std::string& name) {
  // A scalar index makes Gather drop the axis: position 2 of axis 1 of a {4, 5, 3} value gives {4,
  // 3}. An index of shape {1} would leave {4, 1, 3}.
  const int32_t where = NewConstant(name + " position", ScalarOf(DataType::INT64, position));
  const int32_t taken = NewGraphValue(name);
  GraphNode gather = NodeOf(name, "Gather", {value, where}, {taken});
  gather.attributes.emplace_back("axis", IntAttribute(axis));
  at = InsertNode(at, std::move(gather));
  return taken;
}

// Each piece gains an axis of extent 1 at `axis`, counted in the rank of the result, and the
// pieces are joined along it: the first iteration's piece first, or last where `reversed`.
size_t Preparer::Stack(size_t at, const GraphNode& node, std::vector<int32_t> pieces, int64_t axis,
                       bool reversed, int32_t result) {
  if (pieces.empty()) {
    PrepareContext::Refuse("a loop that runs no iteration gives scan outputs of unknown shape");
  }
  // `pieces` is this function's own copy, so the caller's list keeps its order.
  if (reversed) std::ranges::reverse(pieces);
  const std::string prefix = (node.name.empty() ? node.opType : node.name) + "/stacked ";
  std::vector<int32_t> widened;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string name = prefix + graph.valueNames[result] + " " + std::to_string(i);
    const int32_t value = NewGraphValue(name);
    GraphNode unsqueeze = NodeOf(name, "Unsqueeze", {pieces[i]}, {value});
    // From opset 13 on Unsqueeze takes its axes as an operand; before that they are an attribute.
    if (graph.opset >= 13) {
      Tensor axes(DataType::INT64, {1});
      axes.Data<int64_t>()[0] = axis;
      unsqueeze.inputs.push_back(NewConstant(name + " axes", std::move(axes)));
    } else {
      Attribute axes;
      axes.kind = Kind::INTS;
      axes.ints = {axis};
      unsqueeze.attributes.emplace_back("axes", std::move(axes));
    }
    at = InsertNode(at, std::move(unsqueeze));
    widened.push_back(value);
  }
  // Three pieces of shape {8} with axis -1 become {8, 1} each and join to {8, 3}; the axis means
  // the same in both operators because the widened pieces already have the rank of the result. A
  // single piece goes through Concat too, which is what writes `result`.
  GraphNode concat = NodeOf(prefix + graph.valueNames[result], "Concat", widened, {result});
  concat.attributes.emplace_back("axis", IntAttribute(axis));
  return InsertNode(at, std::move(concat));
}

}  // namespace ns_qim::runtime
