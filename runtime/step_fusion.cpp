// A node that reads a step's result, where nothing else does, may be computed by that step as it
// writes, if the step knows how: an activation or a sum after a convolution, say. The value
// between them then never exists, and one pass over memory is saved. The node's other operands
// must be ready when the step runs: constants, the graph's inputs, or results of earlier steps
// that already lie in the layout of the step's result.
#include <algorithm>

#include "runtime/layout.h"
#include "runtime/preparer.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

int64_t Preparer::StepWriting(int32_t value) const {
  // A step's results own their buffers, and each buffer has one writer: the index learns the
  // steps added since it last looked, and absorbing a node moves its entry (see Absorbed).
  for (; indexedSteps < steps.size(); ++indexedSteps) {
    for (const int32_t output : steps[indexedSteps].outputs) {
      if (output == kAbsent) continue;
      if (writers.size() <= static_cast<size_t>(output)) writers.resize(values.size(), -1);
      writers[output] = static_cast<int64_t>(indexedSteps);
    }
  }
  const int32_t owner = value == kAbsent ? kAbsent : values[value].owner;
  if (owner == kAbsent) return -1;
  return static_cast<size_t>(owner) < writers.size() ? writers[owner] : -1;
}

bool Preparer::ReadyFor(int32_t value, int64_t before, Layout layout, const Shape& shape) const {
  const PreparedValue& source = values[value];
  if (source.info.constant) return true;
  if (StepWriting(value) >= before) return false;
  // A value lies channels last only under its own rank.
  const bool sameRank = source.info.shape.size() == shape.size();
  return sameRank ? source.layout == layout || LayoutsAgree(shape)
                  : source.layout == Layout::ROW_MAJOR && LayoutsAgree(shape);
}

bool Preparer::Absorbed(const GraphNode& node, NodeContext& context) {
  if (readers.empty()) {
    readers.assign(graph.valueNames.size(), 0);
    for (const GraphNode& reader : graph.nodes) {
      for (const int32_t input : reader.inputs) {
        if (input != kAbsent) ++readers[input];
      }
    }
    for (const int32_t output : graph.outputs) ++readers[output];
  }
  const std::vector<OutputDeclaration>& declared = context.Requests().outputs;
  if (declared.size() != 1 || declared[0].kind != Kind::COMPUTED) return false;

  // Every other operand must be written before the absorbing step, so only the operand written
  // last can be absorbed: finding it first keeps a node of many operands linear.
  int64_t latest = -1;
  for (const int32_t input : node.inputs) {
    if (input != kAbsent && !values[input].info.constant) {
      latest = std::max(latest, StepWriting(input));
    }
  }
  for (size_t operand = 0; operand < node.inputs.size(); ++operand) {
    const int32_t value = node.inputs[operand];
    if (value == kAbsent || static_cast<size_t>(value) >= readers.size() || readers[value] != 1 ||
        values[value].owner != value) {
      continue;
    }
    const int64_t writer = StepWriting(value);
    if (writer < 0 || writer < latest || steps[writer].outputs.size() != 1) continue;
    const Layout layout = values[value].layout;
    const size_t rank = declared[0].shape.size();
    const bool ready = std::ranges::all_of(node.inputs, [&](int32_t input) {
      return input == kAbsent || input == value ||
             ReadyFor(input, writer, layout, WithLeadingOnes(values[input].info.shape, rank));
    });
    if (!ready || !steps[writer].step->Absorb(context, operand)) continue;

    PendingStep& step = steps[writer];
    const int32_t result = node.outputs[0];
    step.outputs[0] = result;
    StepWriting(kAbsent);  // Brings the index up to date before it learns of the move.
    writers.resize(std::max(writers.size(), values.size()), -1);
    writers[result] = writer;
    values[result].info = {declared[0].type, declared[0].shape};
    values[result].owner = result;
    values[result].layout = layout;
    values[value].owner = kAbsent;  // Never written now.
    for (const int32_t input : node.inputs) {
      if (input == value) continue;
      if (input == kAbsent) {
        step.inputs.push_back(kAbsent);
        step.inputShapes.emplace_back();
        continue;
      }
      const Shape shape = WithLeadingOnes(values[input].info.shape, rank);
      step.inputs.push_back(InLayout(input, layout, shape));
      step.inputShapes.push_back(PhysicalShape(shape, layout));
    }
    step.scratchBytes = std::max(step.scratchBytes, context.Requests().scratchBytes);
    return true;
  }
  return false;
}

}  // namespace ns_qim::runtime
