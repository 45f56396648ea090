#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "network/hnx_network.h"
#include "platform/compiled_model.h"
#include "store/model_info.h"

namespace ns_qim {

struct CoreMlSession;

// The COREML backend: one compiled model. It registers no inputs and ignores the mean and the
// deviation, since the caller's records go to the model as they are.
class QIMNetwork final : public HNXNetwork {
 public:
  using ModelLoader = std::function<decltype(LoadCompiledModel)>;

  // The bytes that the record points to must last until Init has ended. Tests pass a loader of
  // their own to make the runtime misbehave.
  explicit QIMNetwork(CoreMlModelInfo info, ModelLoader loader = LoadCompiledModel);
  ~QIMNetwork() override;

  std::optional<uint32_t> DescribedCount(const std::string& output) const override;

 private:
  bool HasSession() const override { return coreMl != nullptr; }
  ErrorCode Load() override;
  // In qim_prediction.cpp. A failed run frees nothing that the records of the last successful
  // one point to, and is never final. Exceptions other than the platform's pass on to the caller.
  RunResult Execute(const TensorMap& callerInputs) override;

  // Keeps the runtime's reason for a refusal in errorText.
  ErrorCode LoadModel(CoreMlSession& session, const CoreMlModelInfo& info);

  CoreMlModelInfo modelInfo;
  // Read from the feature description when the network is made, so that bindings can be checked
  // while it loads.
  std::map<std::string, uint32_t, std::less<>> describedCounts;
  std::unique_ptr<CoreMlSession> coreMl;
  ModelLoader loadCompiledModel;
};

}  // namespace ns_qim
