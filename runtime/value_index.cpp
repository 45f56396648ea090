/*
 * Scans a graph once for the readers, writer and constant of each value, and empties nodes that
 * were joined.
 */
#include "runtime/value_index.h"

namespace ns_qim::runtime {

ValueIndex::ValueIndex(const ImportedGraph& graph)
    : readers(graph.valueNames.size()), writer(graph.valueNames.size(), kAbsent) {
  // These point into the graph, so its constants must outlive the index.
  for (const auto& [value, tensor] : graph.constants) constantOf[value] = &tensor;
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const GraphNode& node = graph.nodes[i];
    for (const int32_t input : node.inputs) {
      // A node that reads a value twice counts twice.
      if (input != kAbsent) ++readers[input];
    }
    for (const int32_t output : node.outputs) {
      if (output != kAbsent) writer[output] = static_cast<int32_t>(i);
    }
  }
  for (const int32_t output : graph.outputs) ++readers[output];
}

void ClearJoinedNode(GraphNode& node) {
  node.opType = "Constant";
  node.inputs.clear();
  node.outputs.clear();
  node.attributes.clear();
}

}  // namespace ns_qim::runtime
