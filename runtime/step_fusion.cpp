// A node that reads a step's result, where nothing else does, may be computed by that step as it
// writes, if the step knows how: an activation or a sum after a convolution, say. The value
// between them then never exists, and one pass over memory is saved. The node's other operands
// must be ready when the step runs: constants, the graph's inputs, or results of earlier steps
// that already lie in the layout of the step's result.
#include "runtime/step_fusion.h"

#include <algorithm>

#include "runtime/layout.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

StepFusion::StepFusion(const ImportedGraph& graph, LayoutPlan& plan) : graph(graph), plan(plan) {}

int64_t StepFusion::StepWriting(int32_t value) const {
  // A step's results own their buffers, and each buffer has one writer: the index learns the
  // steps added since it last looked, and absorbing a node moves its entry (see Absorbed).
  for (; indexedSteps < plan.steps.size(); ++indexedSteps) {
    for (const int32_t output : plan.steps[indexedSteps].outputs) {
      if (output == kAbsent) continue;
      if (writers.size() <= static_cast<size_t>(output)) writers.resize(plan.values.size(), -1);
      writers[output] = static_cast<int64_t>(indexedSteps);
    }
  }
  const int32_t owner = value == kAbsent ? kAbsent : plan.values[value].owner;
  if (owner == kAbsent) return -1;
  return static_cast<size_t>(owner) < writers.size() ? writers[owner] : -1;
}

bool StepFusion::ReadyFor(int32_t value, int64_t before, Layout layout, const Shape& shape) const {
  const PreparedValue& source = plan.values[value];
  if (source.info.constant) return true;
  if (StepWriting(value) >= before) return false;
  // A value lies channels last only under its own rank.
  const bool sameRank = source.info.shape.size() == shape.size();
  return sameRank ? source.layout == layout || LayoutsAgree(shape)
                  : source.layout == Layout::ROW_MAJOR && LayoutsAgree(shape);
}

void StepFusion::CountAllReaders() {
  readers.assign(graph.valueNames.size(), 0);
  for (const GraphNode& reader : graph.nodes) {
    for (const int32_t input : reader.inputs) {
      if (input != kAbsent) ++readers[input];
    }
  }
  for (const int32_t output : graph.outputs) ++readers[output];
}

bool StepFusion::Absorbed(const GraphNode& node, NodeContext& context) {
  const std::vector<OutputDeclaration>& declared = context.Requests().outputs;
  if (declared.size() != 1 || declared[0].kind != Kind::COMPUTED) return false;

  // Every other operand must be written before the absorbing step, so only the operand written
  // last can be absorbed: finding it first keeps a node of many operands linear.
  int64_t latest = -1;
  for (const int32_t input : node.inputs) {
    if (input != kAbsent && !plan.values[input].info.constant) {
      latest = std::max(latest, StepWriting(input));
    }
  }
  for (size_t operand = 0; operand < node.inputs.size(); ++operand) {
    const int32_t value = node.inputs[operand];
    if (value == kAbsent || static_cast<size_t>(value) >= readers.size() || readers[value] != 1 ||
        plan.values[value].owner != value) {
      continue;
    }
    const int64_t writer = StepWriting(value);
    if (writer < 0 || writer < latest || plan.steps[writer].outputs.size() != 1) continue;
    const Layout layout = plan.values[value].layout;
    const size_t rank = declared[0].shape.size();
    const bool ready = std::ranges::all_of(node.inputs, [&](int32_t input) {
      return input == kAbsent || input == value ||
             ReadyFor(input, writer, layout, WithLeadingOnes(plan.values[input].info.shape, rank));
    });
    if (!ready || !plan.steps[writer].step->Absorb(context, operand)) continue;

    PendingStep& step = plan.steps[writer];
    const int32_t result = node.outputs[0];
    step.outputs[0] = result;
    StepWriting(kAbsent);  // Brings the index up to date before it learns of the move.
    writers.resize(std::max(writers.size(), plan.values.size()), -1);
    writers[result] = writer;
    plan.values[result].info = {declared[0].type, declared[0].shape};
    plan.values[result].owner = result;
    plan.values[result].layout = layout;
    plan.values[value].owner = kAbsent;  // Never written now.
    for (const int32_t input : node.inputs) {
      if (input == value) continue;
      if (input == kAbsent) {
        step.inputs.push_back(kAbsent);
        step.inputShapes.emplace_back();
        continue;
      }
      const Shape shape = WithLeadingOnes(plan.values[input].info.shape, rank);
      step.inputs.push_back(plan.InLayout(input, layout, shape));
      step.inputShapes.push_back(PhysicalShape(shape, layout));
    }
    step.scratchBytes = std::max(step.scratchBytes, context.Requests().scratchBytes);
    return true;
  }
  return false;
}

void StepFusion::GrowTo(size_t graphValues) { readers.resize(graphValues); }

void StepFusion::CountReaders(const GraphNode& node, int delta) {
  for (const int32_t input : node.inputs) {
    if (input != kAbsent) readers[input] += delta;
  }
}

}  // namespace ns_qim::runtime
