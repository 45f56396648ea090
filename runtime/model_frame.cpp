#include "runtime/model_frame.h"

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

}  // namespace

bool IsStandardDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

void CheckModelFrame(const onnx::ModelProto& model) {
  CheckIrVersion(model);
  CheckOpsetImports(model);
  CheckLocalFunctions(model);
  if (model.graph().sparse_initializer_size() > 0) {
    throw Refusal("sparse initializer '" + model.graph().sparse_initializer(0).values().name() +
                  "' is not supported");
  }
}

}  // namespace ns_qim::runtime
