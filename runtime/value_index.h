// What the graph rules that join written-out chains of nodes look up about an imported graph's
// values before they change it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/graph.h"

namespace ns_qim::runtime {

struct ValueIndex {
  explicit ValueIndex(const ImportedGraph& graph);

  // By value: how many node operands and graph outputs read it.
  std::vector<int32_t> readers;
  // By value: the node that writes it, or kAbsent.
  std::vector<int32_t> writer;
  std::map<int32_t, const Tensor*> constantOf;
};

// Leaves a node that a join took in as an empty Constant node, as the import leaves one, so that
// the nodes keep the numbers that a refusal gives them.
void ClearJoinedNode(GraphNode& node);

}  // namespace ns_qim::runtime
