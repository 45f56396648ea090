// Why a model does not load.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/graph.h"

namespace ns_qim::runtime {

// A whole line for the host's log, naming the node where one is at fault.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "node 'conv1' (Conv)", or for a node without a name "node 3 (Conv, output 'x')".
std::string NodeLabel(size_t index, const std::string& name, const std::string& opType,
                      const std::string& firstOutput);
std::string NodeLabel(const ImportedGraph& graph, size_t node);

[[noreturn]] void RefuseNode(const ImportedGraph& graph, size_t node, const std::string& why);

}  // namespace ns_qim::runtime
