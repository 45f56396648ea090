/*
 * Formats a label for a graph node and throws it, joined to a reason, as a Refusal; the overload
 * that takes a graph only gathers the fields.
 */
#include "runtime/refusal.h"

namespace ns_qim::runtime {

std::string NodeLabel(size_t index, const std::string& name, const std::string& opType,
                      const std::string& firstOutput) {
  if (!name.empty()) return "node '" + name + "' (" + opType + ")";
  std::string label = "node " + std::to_string(index) + " (" + opType;
  if (!firstOutput.empty()) label += ", output '" + firstOutput + "'";
  return label + ")";
}

std::string NodeLabel(const ImportedGraph& graph, size_t node) {
  const GraphNode& at = graph.nodes[node];
  // The conditional yields a temporary string, a copy when there is an output, and the reference
  // keeps it alive until the return.
  const std::string& firstOutput =
      at.outputs.empty() ? std::string() : graph.valueNames[at.outputs[0]];
  return NodeLabel(node, at.name, at.opType, firstOutput);
}

void RefuseNode(const ImportedGraph& graph, size_t node, const std::string& why) {
  throw Refusal(NodeLabel(graph, node) + ": " + why);
}

}  // namespace ns_qim::runtime
