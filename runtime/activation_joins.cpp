#include "runtime/activation_joins.h"

#include <string_view>
#include <vector>

namespace ns_qim::runtime {
namespace {

// The gate of HardSwish: x / 6 + 1 / 2, clamped to [0, 1]. The slope is compared as the float
// that an exporter writes for 1/6.
bool IsHardSwishGate(const GraphNode& node) {
  if (node.opType != "HardSigmoid" || node.inputs.size() != 1 || node.outputs.size() != 1 ||
      node.inputs[0] == kAbsent) {
    return false;
  }
  bool slope = false;
  float offset = 0.5f;  // The operator's default.
  for (const auto& [name, attribute] : node.attributes) {
    if (attribute.kind != Attribute::Kind::FLOAT) return false;
    if (name == "alpha") {
      slope = attribute.f == 1.0f / 6;
    } else if (name == "beta") {
      offset = attribute.f;
    } else {
      return false;
    }
  }
  return slope && offset == 0.5f;
}

struct Activation {
  std::string_view op;
  int opset = 0;  // Where the standard introduced it.
};

// The activation that a product of a value with the node's result stands for, or none.
Activation JoinedActivation(const GraphNode& node) {
  if (IsHardSwishGate(node)) return {"HardSwish", 14};
  if (node.opType == "Sigmoid" && node.inputs.size() == 1 && node.outputs.size() == 1 &&
      node.inputs[0] != kAbsent) {
    return {"Swish", 24};
  }
  return {};
}

}  // namespace

void JoinSelfGating(ImportedGraph& graph) {
  const size_t values = graph.valueNames.size();
  std::vector<int32_t> readers(values);
  std::vector<int32_t> gateOf(values, kAbsent);  // By value: the gate node that writes it.
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const GraphNode& node = graph.nodes[i];
    for (const int32_t input : node.inputs) {
      if (input != kAbsent) ++readers[input];
    }
    if (!JoinedActivation(node).op.empty() && node.outputs[0] != kAbsent) {
      gateOf[node.outputs[0]] = static_cast<int32_t>(i);
    }
  }
  for (const int32_t output : graph.outputs) ++readers[output];

  for (GraphNode& node : graph.nodes) {
    if (node.opType != "Mul" || node.inputs.size() != 2 || node.outputs.size() != 1 ||
        node.inputs[0] == kAbsent || node.inputs[1] == kAbsent) {
      continue;
    }
    for (size_t side = 0; side < 2; ++side) {
      const int32_t gated = node.inputs[side];
      const int32_t gate = node.inputs[1 - side];
      const int32_t at = gateOf[gate];
      if (at == kAbsent || readers[gate] != 1 || graph.nodes[at].inputs[0] != gated) continue;
      // The gate is left as the import leaves a Constant node, without operands or results, so
      // that the nodes keep the numbers that a refusal gives them.
      GraphNode& gateNode = graph.nodes[at];
      const Activation joined = JoinedActivation(gateNode);
      node.opType = joined.op;
      node.opset = joined.opset;
      gateNode.opType = "Constant";
      gateNode.inputs.clear();
      gateNode.outputs.clear();
      gateNode.attributes.clear();
      node.inputs = {gated};
      node.attributes.clear();
      break;
    }
  }
}

}  // namespace ns_qim::runtime
