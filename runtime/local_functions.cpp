#include "runtime/local_functions.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/import_cost.h"
#include "runtime/limits.h"
#include "runtime/model_frame.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

using FunctionKey = std::pair<std::string, std::string>;  // Domain, name.

// Calls within calls, each a frame of the expansion's own on the stack.
constexpr int64_t kMostNestedCalls = 64;

std::string DomainOf(const std::string& domain) {
  return IsStandardDomain(domain) ? std::string() : domain;
}

// Every name that a value of the graph or of its subgraphs has.
void CollectNames(const onnx::GraphProto& graph, std::unordered_set<std::string>& names) {
  for (const onnx::ValueInfoProto& value : graph.input()) names.insert(value.name());
  for (const onnx::ValueInfoProto& value : graph.output()) names.insert(value.name());
  for (const onnx::TensorProto& tensor : graph.initializer()) names.insert(tensor.name());
  for (const onnx::NodeProto& node : graph.node()) {
    names.insert(node.input().begin(), node.input().end());
    names.insert(node.output().begin(), node.output().end());
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (attribute.has_g()) CollectNames(attribute.g(), names);
      for (const onnx::GraphProto& inner : attribute.graphs()) CollectNames(inner, names);
    }
  }
}

// One call's names: the function's operands and results are the call's, its other values are
// the prefix's.
struct Expansion {
  const onnx::NodeProto* call = nullptr;
  std::string prefix;
  std::unordered_map<std::string, std::string> bound;

  std::string Name(const std::string& name) const {
    if (name.empty()) return name;
    const auto found = bound.find(name);
    return found == bound.end() ? prefix + name : found->second;
  }
};

void RenameGraph(onnx::GraphProto& graph, const Expansion& expansion);

// The node's values under the call's names, and each attribute that refers to one of the
// function's as the call gives it.
void RenameNode(onnx::NodeProto& node, const Expansion& expansion) {
  for (std::string& input : *node.mutable_input()) input = expansion.Name(input);
  for (std::string& output : *node.mutable_output()) output = expansion.Name(output);
  node.set_name(expansion.call->name() + "/" +
                (node.name().empty() ? node.op_type() : node.name()));
  auto& attributes = *node.mutable_attribute();
  for (int i = 0; i < attributes.size();) {
    onnx::AttributeProto& attribute = attributes[i];
    if (!attribute.ref_attr_name().empty()) {
      const auto& given = expansion.call->attribute();
      const auto found = std::find_if(given.begin(), given.end(), [&](const auto& candidate) {
        return candidate.name() == attribute.ref_attr_name();
      });
      if (found == given.end()) {
        attributes.DeleteSubrange(i, 1);  // The operator's own default then holds.
        continue;
      }
      const std::string name = attribute.name();
      attribute = *found;
      attribute.set_name(name);
    } else {
      if (attribute.has_g()) RenameGraph(*attribute.mutable_g(), expansion);
      for (onnx::GraphProto& inner : *attribute.mutable_graphs()) RenameGraph(inner, expansion);
    }
    ++i;
  }
}

// A subgraph within a function: its own values are the function's too, and take its prefix.
void RenameGraph(onnx::GraphProto& graph, const Expansion& expansion) {
  for (onnx::ValueInfoProto& value : *graph.mutable_input()) {
    value.set_name(expansion.Name(value.name()));
  }
  for (onnx::ValueInfoProto& value : *graph.mutable_output()) {
    value.set_name(expansion.Name(value.name()));
  }
  for (onnx::ValueInfoProto& value : *graph.mutable_value_info()) {
    value.set_name(expansion.Name(value.name()));
  }
  for (onnx::TensorProto& tensor : *graph.mutable_initializer()) {
    tensor.set_name(expansion.Name(tensor.name()));
  }
  for (onnx::NodeProto& node : *graph.mutable_node()) RenameNode(node, expansion);
}

class Inliner {
 public:
  Inliner(onnx::ModelProto& model, int standardOpset, int64_t roomBytes) : room(roomBytes) {
    for (const onnx::FunctionProto& function : model.functions()) {
      if (!functions.try_emplace({DomainOf(function.domain()), function.name()}, &function)
               .second) {
        throw Refusal("local function '" + function.name() + "' is defined twice");
      }
      for (const onnx::OperatorSetIdProto& set : function.opset_import()) {
        if (IsStandardDomain(set.domain()) && set.version() != standardOpset) {
          throw Refusal("local function '" + function.name() + "' imports opset " +
                        std::to_string(set.version()) +
                        " of the standard operators, where the model imports " +
                        std::to_string(standardOpset));
        }
      }
    }
    std::unordered_set<std::string> names;
    CollectNames(model.graph(), names);
    const auto taken = [&] {
      return std::ranges::any_of(names,
                                 [&](const std::string& name) { return name.starts_with(base); });
    };
    while (taken()) base += "_";
  }

  int64_t Added() const { return added; }

  void Graph(onnx::GraphProto& graph) {
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    nodes.Swap(graph.mutable_node());
    for (onnx::NodeProto& node : nodes) Emit(node, *graph.mutable_node());
  }

 private:
  // Appends the node to `out`, or the nodes of the function that it calls.
  void Emit(onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& out) {
    for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
      if (attribute.has_g()) Graph(*attribute.mutable_g());
      for (onnx::GraphProto& inner : *attribute.mutable_graphs()) Graph(inner);
    }
    const auto found = functions.find({DomainOf(node.domain()), node.op_type()});
    if (found == functions.end()) {
      if (++emitted > kMaxNodes) {
        throw Refusal("the model's functions expand to more than " + std::to_string(kMaxNodes) +
                      " nodes");
      }
      *out.Add() = std::move(node);
      return;
    }
    const onnx::FunctionProto& function = *found->second;
    if (std::ranges::find(active, &function) != active.end()) {
      throw Refusal("node '" + node.name() + "' calls local function '" + function.name() +
                    "' within itself");
    }
    if (std::ssize(active) >= kMostNestedCalls) {
      throw Refusal("node '" + node.name() + "' calls local functions nested more than " +
                    std::to_string(kMostNestedCalls) + " deep");
    }
    if (node.input_size() > function.input_size() || node.output_size() > function.output_size()) {
      throw Refusal("node '" + node.name() + "' calls local function '" + function.name() +
                    "' with more operands or results than it has");
    }
    Expansion expansion{
        .call = &node, .prefix = base + std::to_string(expansions++) + "/", .bound = {}};
    for (int i = 0; i < function.output_size(); ++i) {
      const bool given = i < node.output_size() && !node.output(i).empty();
      expansion.bound[function.output(i)] =
          given ? node.output(i) : expansion.prefix + function.output(i);
    }
    // A result that is one of the operands as it stands is a copy of it.
    std::vector<std::pair<std::string, std::string>> passed;
    for (int i = 0; i < function.input_size(); ++i) {
      const std::string operand = i < node.input_size() ? node.input(i) : std::string();
      const auto result = expansion.bound.find(function.input(i));
      if (result != expansion.bound.end()) passed.emplace_back(operand, result->second);
      expansion.bound[function.input(i)] = operand;
    }
    active.push_back(&function);
    for (const auto& [operand, result] : passed) {
      onnx::NodeProto copy;
      copy.set_op_type("Identity");
      copy.set_name(node.name() + "/" + result);
      copy.add_input(operand);
      copy.add_output(result);
      Emit(copy, out);
    }
    for (const onnx::NodeProto& body : function.node()) {
      // Held encoded and as messages, as a parsed file holds its nodes.
      added += 2 * static_cast<int64_t>(body.ByteSizeLong()) + StructureCost::kParsedNode;
      if (added > room) throw Refusal(LoadBytesRefusal());
      onnx::NodeProto copy = body;
      RenameNode(copy, expansion);
      Emit(copy, out);
    }
    active.pop_back();
  }

  std::map<FunctionKey, const onnx::FunctionProto*> functions;
  std::string base = "inlined";  // No name of the model starts with it.
  int64_t expansions = 0;
  int64_t emitted = 0;
  int64_t room;
  int64_t added = 0;                               // Bytes of the nodes copied from functions.
  std::vector<const onnx::FunctionProto*> active;  // The calls being expanded, outermost first.
};

}  // namespace

int64_t InlineLocalFunctions(onnx::ModelProto& model, int standardOpset, int64_t roomBytes) {
  // Most files bring no function: their names are not collected, nor their graphs walked.
  if (model.functions().empty()) return 0;
  Inliner inliner(model, standardOpset, roomBytes);
  inliner.Graph(*model.mutable_graph());
  return inliner.Added();
}

}  // namespace ns_qim::runtime
