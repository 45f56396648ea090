/*
 * Loads one compiled model into the session that later predictions use. The constructor reads only
 * the shape blob, for the output counts; Load then goes through staging, the loader and the
 * handover to the session. The staged files are needed only while the loader runs. The session's
 * model is replaced only once a load has succeeded, so Execute can tell from a null model that
 * there is nothing to run. Failures return a code, and some also leave the path and the reason in
 * `tried`.
 */
#include "coreml/qim_network.h"

#include <utility>

#include "base/code_texts.h"
#include "coreml/core_ml_session.h"
#include "coreml/model_staging.h"
#include "platform/feature_description.h"
#include "platform/system.h"
#include "store/folders.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoModelPath = Code(0xFFE5FFBF);
constexpr ErrorCode kModelRefused = Code(0xFFC0FF00);
constexpr ErrorCode kNoModelReturned = Code(0xFFB3FFBF);
constexpr ErrorCode kLoadThrew = Code(0xFFB9FFF6);

constexpr StateCodes kStateCodes{.initWithoutSession = Code(0xFE8EFFDE),
                                 .initWhileBusy = Code(0xFE78FF00),
                                 .initAfterFailure = Code(0xFE72FF00),
                                 .runWithoutSession = Code(0xFE6AFFDE),
                                 .runWhileBusy = Code(0xFE5CFF00),
                                 .runAfterFailure = Code(0xFE56FF00)};

std::optional<ModelConfiguration> ConfigurationFor(uint32_t computeUnits) {
  System& system = System::Current();
  if (!system.IsVersionAtLeast(10, 14)) return std::nullopt;
  const auto units = static_cast<ComputeUnits>(computeUnits);
  // Numbers above the last known choice get the default configuration instead of being passed on.
  if (units > ComputeUnits::CPU_AND_NEURAL_ENGINE) return ModelConfiguration{};
  if (units == ComputeUnits::CPU_AND_NEURAL_ENGINE && !system.IsVersionAtLeast(13, 0)) {
    return ModelConfiguration{ComputeUnits::ALL};
  }
  return ModelConfiguration{units};
}

}  // namespace

QIMNetwork::QIMNetwork(CoreMlModelInfo info, ModelLoader loader)
    : HNXNetwork(kStateCodes),
      modelInfo(std::move(info)),
      coreMl(std::make_unique<CoreMlSession>()),
      loadCompiledModel(std::move(loader)) {
  const TensorDesc& shape = modelInfo.shapeBlob;
  if (!shape.data) return;
  const auto description =
      ParseFeatureDescription({static_cast<const uint8_t*>(shape.data), shape.count});
  if (!description) return;  // The load refuses it, and says why.
  // If two outputs share a name, emplace keeps the count of the first.
  for (const FeatureDescription& output : description->outputs) {
    describedCounts.emplace(output.name, static_cast<uint32_t>(output.Count()));
  }
}

QIMNetwork::~QIMNetwork() = default;

std::optional<uint32_t> QIMNetwork::DescribedCount(const std::string& output) const {
  const auto count = describedCounts.find(output);
  if (count == describedCounts.end()) return std::nullopt;
  return count->second;
}

ErrorCode QIMNetwork::Load() { return LoadModel(*coreMl, modelInfo); }

ErrorCode QIMNetwork::LoadModel(CoreMlSession& session, const CoreMlModelInfo& info) {
  session.pixelBufferOutputs = info.pixelBufferOutputs;
  if (info.modelPath.empty()) return kNoModelPath;

  // Being local, this removes the staged copy on every way out, including an exception that is not
  // caught below.
  ModelStaging staging;
  std::string stagedPath;
  if (const ErrorCode result = staging.Init(info.modelPath, info.name)) {
    tried = {{info.modelPath, "missing (" + HexCode(result) + ")"}};
    return result;
  }
  if (const ErrorCode result = staging.Prepare(info, &stagedPath)) {
    const std::string dataFolder = GetDataFolder();
    tried = {
        {info.modelPath, ""},
        {dataFolder, dataFolder.empty() ? "the data folder is unknown: set HOME or XDG_DATA_HOME"
                                        : "folder not writable (" + HexCode(result) + ")"}};
    return result;
  }

  LoadedModel loaded;
  try {
    loaded = loadCompiledModel(stagedPath, ConfigurationFor(info.computeUnits));
  } catch (const PlatformException&) {
    return kLoadThrew;
  }
  // The loader is done with the files, whatever it returned. The destructor calls this again and
  // finds no copy of its own.
  staging.Cleanup();
  // Tested before the null model, so that a refusal is reported with the runtime's reason.
  if (loaded.reportedError) {
    errorText = std::move(loaded.errorText);
    tried = {{info.modelPath, "refused by the runtime: " + errorText}};
    return kModelRefused;
  }
  if (!loaded.model) return kNoModelReturned;

  session.model = std::move(loaded.model);
  // The spans are taken from the model after the session owns it, since they point into it and
  // must live no longer than it does.
  session.inputDescriptions = session.model->Description().inputs;
  session.outputDescriptions = session.model->Description().outputs;
  session.inputFeatures.resize(session.inputDescriptions.size());
  // Built anew because resize would require PixelBuffer to be movable.
  session.inputImages = std::vector<PixelBuffer>(session.inputDescriptions.size());
  return kSuccess;
}

}  // namespace ns_qim
