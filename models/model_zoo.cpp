/*
 * Turns backend flags and model ids into networks and puts up to two of them, one cpu and one gpu,
 * into a NetWrapper. CreateNetWrapper masks the flags for each side, CreateNamedNetwork labels the
 * result or explains its absence, and CreateNetwork picks the backend. The reason for a failure
 * travels through lastTried, which is cleared before each attempt and read straight after it.
 */
#include "models/model_zoo.h"

#include <utility>

#include "base/names.h"
#include "coreml/qim_network.h"

namespace ns_qim {
namespace {

// This mask and the next share no bit, so a flag reaches at most one of the two networks; bits 16
// to 23 reach neither.
constexpr MethodFlags kCpuNetworkBits = 0x000000FF;
constexpr MethodFlags kGpuNetworkBits = 0xFF00FF00;
// Of these backend bits, COREML has to be the only one set to get a Core ML network.
constexpr MethodFlags kExclusiveBackends = 0xBF4E;

bool BuildsOnCpuEngine(MethodFlags bits) {
#if defined(__x86_64__)
  return (bits & BackendFlag::MKLDNN) != 0;
#else
  static_cast<void>(bits);
  return false;  // This build has no CPU engine.
#endif
}

const char* MissingReason(MethodFlags bits, const TriedPaths& tried) {
  const bool selectsBackend =
      BuildsOnCpuEngine(bits) || (bits & kExclusiveBackends) == BackendFlag::COREML;
  // Tested before the list, because the list is also empty when no backend was asked.
  if (!selectsBackend) return "the flags select no backend of this build";
  if (tried.empty()) return "the backend has no such model";
  return "no usable model file";
}

}  // namespace

std::unique_ptr<NetWrapper> ModelZoo::CreateNetWrapper(MethodFlags flags, int32_t cpuModelId,
                                                       int32_t gpuModelId) {
  std::optional<MissingNetwork> missing;
  auto cpu = CreateNamedNetwork(flags & kCpuNetworkBits, cpuModelId, &missing);
  // No flag that builds a network survives the gpu mask, so a missing gpu network says nothing.
  auto gpu = CreateNamedNetwork(flags & kGpuNetworkBits, gpuModelId, nullptr);
  auto holder = std::make_unique<NetWrapper>(flags, std::move(cpu), std::move(gpu));
  if (missing) holder->NoteMissing(std::move(*missing));
  return holder;
}

std::unique_ptr<HNXNetwork> ModelZoo::CreateNamedNetwork(MethodFlags bits, int32_t modelId,
                                                         std::optional<MissingNetwork>* missing) {
  // Only a failing path writes this list, so without the clearing an earlier model's paths could
  // be reported for this one.
  lastTried.clear();
  auto network = CreateNetwork(bits, modelId);
  if (network) {
    network->modelName = ModelIdName(modelId);
    network->backendName = BackendFlagNames(bits);
  } else if (missing) {
    *missing = {ModelIdName(modelId), BackendFlagNames(bits), MissingReason(bits, lastTried),
                lastTried};
  }
  return network;
}

std::unique_ptr<HNXNetwork> ModelZoo::CreateNetwork(MethodFlags bits, int32_t modelId) {
#if defined(__x86_64__)
  // The CPU engine comes first: where it is built in, MKLDNN wins over any Core ML bit set beside
  // it.
  if (BuildsOnCpuEngine(bits)) return CreateCpuNetwork(modelId);
#endif
  if ((bits & kExclusiveBackends) != BackendFlag::COREML) return nullptr;
  const CoreMlModelInfo record = GetCoreMlModelInfo(modelId);
  if (record.modelPath.empty()) return nullptr;
  return std::make_unique<QIMNetwork>(record);
}

}  // namespace ns_qim
