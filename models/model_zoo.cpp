#include "models/model_zoo.h"

#include <utility>

#include "base/names.h"
#include "coreml/qim_network.h"

namespace ns_qim {
namespace {

constexpr MethodFlags kCpuNetworkBits = 0x000000FF;
constexpr MethodFlags kGpuNetworkBits = 0xFF00FF00;
// Of these backend bits, COREML has to be the only one set to get a Core ML network.
constexpr MethodFlags kExclusiveBackends = 0xBF4E;

}  // namespace

std::unique_ptr<NetWrapper> ModelZoo::CreateNetWrapper(MethodFlags flags, int32_t cpuModelId,
                                                       int32_t gpuModelId) {
  auto cpu = CreateNamedNetwork(flags & kCpuNetworkBits, cpuModelId);
  auto gpu = CreateNamedNetwork(flags & kGpuNetworkBits, gpuModelId);
  return std::make_unique<NetWrapper>(flags, std::move(cpu), std::move(gpu));
}

std::unique_ptr<HNXNetwork> ModelZoo::CreateNamedNetwork(MethodFlags bits, int32_t modelId) {
  auto network = CreateNetwork(bits, modelId);
  if (network) {
    network->modelName = ModelIdName(modelId);
    network->backendName = BackendFlagNames(bits);
  }
  return network;
}

std::unique_ptr<HNXNetwork> ModelZoo::CreateNetwork(MethodFlags bits, int32_t modelId) {
#if defined(__x86_64__)
  if (bits & BackendFlag::MKLDNN) return CreateCpuNetwork(modelId);
#endif
  if ((bits & kExclusiveBackends) != BackendFlag::COREML) return nullptr;
  const CoreMlModelInfo record = GetCoreMlModelInfo(modelId);
  if (record.modelPath.empty()) return nullptr;
  return std::make_unique<QIMNetwork>(record);
}

}  // namespace ns_qim
