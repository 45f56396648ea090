#pragma once

#include <map>
#include <memory>
#include <optional>

#if defined(__x86_64__)
#include "graph/net_descriptor.h"
#endif
#include "models/net_wrapper.h"
#include "store/model_caches.h"
#include "store/model_info.h"

namespace ns_qim {

// One method's model catalogue and network factory. It reads the model files on the calling thread
// and owns the bytes and graphs that its networks refer to, so it has to outlive them. A model that
// is missing or damaged gives no network, which the holder's Init then reports.
class ModelZoo {
 public:
  std::unique_ptr<NetWrapper> CreateNetWrapper(MethodFlags flags, int32_t cpuModelId,
                                               int32_t gpuModelId);
  std::unique_ptr<NetWrapper> CreateNetWrapper(MethodFlags flags, int32_t modelId) {
    return CreateNetWrapper(flags, modelId, modelId);
  }
  std::unique_ptr<HNXNetwork> CreateNetwork(MethodFlags bits, int32_t modelId);

  // Reads the model's container again on every call, which ends the life of earlier records' blobs.
  CoreMlModelInfo GetCoreMlModelInfo(int32_t modelId);
  ErrorCode LoadCoreMlModelFiles(CoreMlModelInfo& record);

#if defined(__x86_64__)
  // Built on the first request, whether that works or not.
  CpuModelInfo GetCpuModelInfo(int32_t modelId);
#endif

 private:
  std::unique_ptr<HNXNetwork> CreateNamedNetwork(MethodFlags bits, int32_t modelId,
                                                 std::optional<MissingNetwork>* missing);

  ModelCaches caches;
  // Where the latest record that found no usable model looked.
  TriedPaths lastTried;

#if defined(__x86_64__)
  struct CpuModel {
    CpuModelInfo record;
    std::unique_ptr<NetDescriptor> graph;  // What record.graph points to.
    TriedPaths tried;                      // Empty unless the graph or the weights are missing.
  };
  std::unique_ptr<HNXNetwork> CreateCpuNetwork(int32_t modelId);
  std::map<int32_t, CpuModel> cpuModelCache;
#endif
};

}  // namespace ns_qim
