#include "runtime/model_frame.h"

#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

void CheckIrVersion(const onnx::ModelProto& model) {
  const int64_t version = model.ir_version();
  if (version >= kFirstIrVersion && version <= kLastIrVersion) return;
  throw Refusal("IR version " + std::to_string(version) + " is not supported, only " +
                std::to_string(kFirstIrVersion) + " to " + std::to_string(kLastIrVersion));
}

// Two versions of one domain would leave it open which one an operator follows.
void CheckOpsetImports(const onnx::ModelProto& model) {
  std::unordered_set<std::string> domains;
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    const bool standard = IsStandardDomain(set.domain());
    if (domains.insert(standard ? std::string() : set.domain()).second) continue;
    throw Refusal(standard ? std::string("the model imports the standard operators twice")
                           : "the model imports domain '" + set.domain() + "' twice");
  }
}

// Every node of the standard domain runs as the runtime's own operator, so a function defined
// there would be ignored where the file means it to replace one. The calls of a function of
// another domain are replaced by its nodes (local_functions.h).
void CheckLocalFunctions(const onnx::ModelProto& model) {
  for (const onnx::FunctionProto& function : model.functions()) {
    if (!IsStandardDomain(function.domain())) continue;
    throw Refusal("local function '" + function.name() +
                  "' of the standard domain would stand in for one of its operators");
  }
}

// The fields that formats after the compiled-in definitions added and that change nothing of what
// the runtime computes: notes of metadata, and a function's notes of its values' types. Any
// other field that the parse did not know (a call's choice among overloaded functions, the
// defaults of a function's attributes, whatever comes later) is refused, rather than read past.
struct LaterFields {
  const char* what;
  std::initializer_list<int> harmless;
};
constexpr LaterFields kNodeFields{"node", {9}};
constexpr LaterFields kGraphFields{"graph", {16}};
constexpr LaterFields kFunctionFields{"local function", {12, 14}};
constexpr LaterFields kValueFields{"value", {4}};
constexpr LaterFields kTensorFields{"tensor", {16}};
constexpr LaterFields kOtherFields{"message", {}};

// The generated accessor, not the reflection, which would build the descriptors of every message
// on first use, allocations that a load must be free to fail in.
template <class Message>
void CheckKnown(const Message& message, const std::string& name, const LaterFields& later) {
  const google::protobuf::UnknownFieldSet& unknown = message.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    const int number = unknown.field(i).number();
    if (std::ranges::find(later.harmless, number) != later.harmless.end()) continue;
    throw Refusal(std::string(later.what) + " '" + name + "' holds field " +
                  std::to_string(number) + " of a later format, which the runtime does not read");
  }
}

void CheckKnownFields(const onnx::GraphProto& graph);

void CheckKnownFields(const onnx::TensorProto& tensor) {
  CheckKnown(tensor, tensor.name(), kTensorFields);
}

void CheckKnownFields(const onnx::NodeProto& node) {
  CheckKnown(node, node.name(), kNodeFields);
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    CheckKnown(attribute, attribute.name(), kOtherFields);
    if (attribute.has_t()) CheckKnownFields(attribute.t());
    for (const onnx::TensorProto& tensor : attribute.tensors()) CheckKnownFields(tensor);
    if (attribute.has_g()) CheckKnownFields(attribute.g());
    for (const onnx::GraphProto& inner : attribute.graphs()) CheckKnownFields(inner);
  }
}

void CheckKnownFields(const onnx::GraphProto& graph) {
  CheckKnown(graph, graph.name(), kGraphFields);
  for (const auto* values : {&graph.input(), &graph.output(), &graph.value_info()}) {
    for (const onnx::ValueInfoProto& value : *values) CheckKnown(value, value.name(), kValueFields);
  }
  for (const onnx::TensorProto& tensor : graph.initializer()) CheckKnownFields(tensor);
  for (const onnx::NodeProto& node : graph.node()) CheckKnownFields(node);
}

// The empty set that a message without unknown fields hands out is made on first use, by code
// that the thread sanitizer cannot see synchronised; made once here, behind a guard that it sees,
// loads on several threads read it after its making.
void MakeEmptyFieldSet() {
  [[maybe_unused]] static const google::protobuf::UnknownFieldSet& empty =
      google::protobuf::UnknownFieldSet::default_instance();
}

void CheckKnownFields(const onnx::ModelProto& model) {
  MakeEmptyFieldSet();
  CheckKnown(model, "", kOtherFields);
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    CheckKnown(set, set.domain(), kOtherFields);
  }
  CheckKnownFields(model.graph());
  for (const onnx::FunctionProto& function : model.functions()) {
    CheckKnown(function, function.name(), kFunctionFields);
    for (const onnx::NodeProto& node : function.node()) CheckKnownFields(node);
  }
}

}  // namespace

bool IsStandardDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

void CheckModelFrame(const onnx::ModelProto& model) {
  CheckIrVersion(model);
  CheckKnownFields(model);
  CheckOpsetImports(model);
  CheckLocalFunctions(model);
  if (model.graph().sparse_initializer_size() > 0) {
    throw Refusal("sparse initializer '" + model.graph().sparse_initializer(0).values().name() +
                  "' is not supported");
  }
}

}  // namespace ns_qim::runtime
