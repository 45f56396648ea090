#include "coreml/qim_network.h"

#include <utility>

#include "coreml/core_ml_session.h"
#include "coreml/model_staging.h"
#include "platform/system.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInitWithoutSession = Code(0xFE8EFFDE);
constexpr ErrorCode kInitWhileBusy = Code(0xFE78FF00);
constexpr ErrorCode kInitAfterFailure = Code(0xFE72FF00);
constexpr ErrorCode kNoModelPath = Code(0xFFE5FFBF);
constexpr ErrorCode kModelRefused = Code(0xFFC0FF00);
constexpr ErrorCode kNoModelReturned = Code(0xFFB3FFBF);
constexpr ErrorCode kLoadThrew = Code(0xFFB9FFF6);
constexpr ErrorCode kRunWithoutSession = Code(0xFE6AFFDE);
constexpr ErrorCode kRunWhileBusy = Code(0xFE5CFF00);
constexpr ErrorCode kRunAfterFailure = Code(0xFE56FF00);

std::optional<ModelConfiguration> ConfigurationFor(uint32_t computeUnits) {
  System& system = System::Current();
  if (!system.IsVersionAtLeast(10, 14)) return std::nullopt;
  const auto units = static_cast<ComputeUnits>(computeUnits);
  if (units > ComputeUnits::CPU_AND_NEURAL_ENGINE) return ModelConfiguration{};
  if (units == ComputeUnits::CPU_AND_NEURAL_ENGINE && !system.IsVersionAtLeast(13, 0)) {
    return ModelConfiguration{ComputeUnits::ALL};
  }
  return ModelConfiguration{units};
}

}  // namespace

QIMNetwork::QIMNetwork(CoreMlModelInfo info, ModelLoader loader)
    : modelInfo(std::move(info)),
      coreMl(std::make_unique<CoreMlSession>()),
      loadCompiledModel(std::move(loader)) {}

QIMNetwork::~QIMNetwork() = default;

ErrorCode QIMNetwork::Init() {
  if (!coreMl) return kInitWithoutSession;
  const NetworkState current = state;
  if (current == NetworkState::BUSY) return kInitWhileBusy;
  if (current == NetworkState::READY) return kSuccess;
  if (current != NetworkState::NOT_LOADED) {
    state = NetworkState::FAILED;
    return kInitAfterFailure;
  }

  try {
    const ErrorCode result = LoadModel(*coreMl, modelInfo);
    state = result == kSuccess ? NetworkState::READY : NetworkState::FAILED;
    return result;
  } catch (...) {
    state = NetworkState::FAILED;
    throw;
  }
}

ErrorCode QIMNetwork::LoadModel(CoreMlSession& session, const CoreMlModelInfo& info) {
  session.pixelBufferOutputs = info.pixelBufferOutputs;
  if (info.modelPath.empty()) return kNoModelPath;

  ModelStaging staging;
  std::string stagedPath;
  if (const ErrorCode result = staging.Init(info.modelPath, info.name)) return result;
  if (const ErrorCode result = staging.Prepare(info, &stagedPath)) return result;

  LoadedModel loaded;
  try {
    loaded = loadCompiledModel(stagedPath, ConfigurationFor(info.computeUnits));
  } catch (const PlatformException&) {
    return kLoadThrew;
  }
  staging.Cleanup();
  if (loaded.reportedError) {
    errorText = std::move(loaded.errorText);
    return kModelRefused;
  }
  if (!loaded.model) return kNoModelReturned;

  session.model = std::move(loaded.model);
  session.inputDescriptions = session.model->Description().inputs;
  session.outputDescriptions = session.model->Description().outputs;
  session.inputFeatures.resize(session.inputDescriptions.size());
  session.inputImages = std::vector<PixelBuffer>(session.inputDescriptions.size());
  return kSuccess;
}

ErrorCode QIMNetwork::Run(const TensorMap& callerInputs) {
  if (!coreMl) return kRunWithoutSession;
  const NetworkState current = state;
  if (current == NetworkState::BUSY) return kRunWhileBusy;
  if (current == NetworkState::NOT_LOADED) return kStillLoading;
  if (current == NetworkState::READY) return Predict(*coreMl, callerInputs, outputs);
  state = NetworkState::FAILED;
  return kRunAfterFailure;
}

}  // namespace ns_qim
