// A graph as the model file gives it, checked but not yet seen by any operator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/operator.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Values are numbered; an optional operand that a node leaves out is kAbsent.
constexpr int32_t kAbsent = -1;

struct GraphNode {
  std::string name;  // May be empty.
  std::string opType;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;  // An output left out still has a number, and an empty name.
  std::vector<std::pair<std::string, Attribute>> attributes;
  // The last inputs are values of this scope that the node's subgraphs read, so that whatever
  // counts readers or lifetimes sees them too.
  size_t captures = 0;
  // For a loop that the preparation unrolls one iteration at a time: how far it has come.
  int32_t progress = -1;
  // The opset of the operator where a graph rule writes one that the file's opset lacks, such as an
  // activation that older files spell as two nodes; 0 for the file's own.
  int opset = 0;

  // The attribute of that name, or null.
  const Attribute* FindAttribute(std::string_view name) const {
    for (const auto& [key, value] : attributes) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  // The text of a string attribute of that name, or `fallback`.
  std::string_view StringAttribute(std::string_view name, std::string_view fallback) const {
    const Attribute* attribute = FindAttribute(name);
    return attribute && attribute->kind == Attribute::Kind::STRING ? std::string_view(attribute->s)
                                                                   : fallback;
  }
};

// Which of `nodes` (GraphNodes or steps, each after the producers of its operands) a value of
// `outputs` depends on, walking back from the last. `slot` gives the slot of a value, below
// `slots`, or kAbsent for one that no node writes (an absent operand, a constant); values of one
// slot, such as the views of one buffer, are needed together.
template <class Nodes, class Slot>
std::vector<bool> NeededForOutputs(const Nodes& nodes, const std::vector<int32_t>& outputs,
                                   size_t slots, Slot slot) {
  std::vector<bool> needed(slots);
  const auto need = [&](int32_t value) {
    if (slot(value) != kAbsent) needed[slot(value)] = true;
  };
  std::ranges::for_each(outputs, need);
  std::vector<bool> kept(nodes.size());
  for (size_t i = nodes.size(); i-- > 0;) {
    kept[i] = std::ranges::any_of(nodes[i].outputs, [&](int32_t value) {
      return slot(value) != kAbsent && needed[slot(value)];
    });
    if (kept[i]) std::ranges::for_each(nodes[i].inputs, need);
  }
  return kept;
}

struct ImportedGraph {
  int opset = 0;  // Of the standard operators.
  std::vector<std::string> valueNames;
  // Initializers and the values of Constant nodes, by value number.
  std::vector<std::pair<int32_t, Tensor>> constants;
  // In the order of the file, each after the producers of its operands.
  std::vector<GraphNode> nodes;
  // In the order of the feature description. Inputs are floats of the described shape.
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  // In a subgraph: values that stand for those of the enclosing scope, each with the input of the
  // enclosing node that gives it. A subgraph's inputs are those its operator binds, of any type.
  std::vector<std::pair<int32_t, size_t>> captured;
  // What the import has counted against the model's memory limit: its structures and the
  // constants' elements.
  int64_t bytes = 0;
};

}  // namespace ns_qim::runtime
