// The models of the CPU engine: their table, and where each one's graph and weights come from.
#include <algorithm>

#include "base/names.h"
#include "engine/mkl/mkl_network.h"
#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "graph/descriptors/landmark_net_descriptor.h"
#include "graph/descriptors/lipsync_net_descriptor.h"
#include "graph/loaders/ir_model.h"
#include "graph/loaders/yaml_model.h"
#include "models/model_zoo.h"
#include "store/model_problems.h"
#include "store/resource_files.h"

namespace ns_qim {
namespace {

// Only the weights come from a file here; the graph is a compiled-in descriptor class. The record
// gets a bare pointer while the cache entry's unique_ptr keeps ownership, and the cache slot is
// passed by reference to the weight loader. The result is kSuccess even when no weights were
// found, so the caller has to look at weights.data.
template <typename Graph>
ErrorCode LoadBuiltIn(ModelCaches& caches, CpuModelInfo& record,
                      std::unique_ptr<NetDescriptor>& graph, uint32_t fileId) {
  graph = std::make_unique<Graph>();
  record.graph = graph.get();
  record.weights = LoadResourceWeights(fileId, caches.byteCache[WeightsKey(record.name)]);
  record.weights.type = TensorType::U8;  // The count is in bytes, which the engine has to know.
  return kSuccess;
}

struct CpuModelRow {
  ModelId id;
  const char* name;
  const char* version;
  ErrorCode (*load)(ModelCaches&, CpuModelInfo&, std::unique_ptr<NetDescriptor>&, uint32_t fileId);
  uint32_t fileId;
  // Rows that end at the file id keep 1; the two ULTIMATE rows set 0.
  uint32_t fp32Weights = 1;
};

// The lookup takes the first row whose id matches, so each id needs a row of its own. The last
// string is copied to the record as the version and may be empty.
constexpr CpuModelRow kCpuModels[] = {
    {PORTRAIT_SEGMENTATION_BASIC_BASE_MODEL, "vb_basic_base_ov_model", "109.20240610", LoadIrModel,
     109},
    {PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL, "vb_standard_base_ov_model", "101.20240610",
     LoadIrModel, 101},
    {PORTRAIT_SEGMENTATION_STANDARD_AFFINE_MODEL, "vb_standard_affine_ov_model", "102.20240610",
     LoadIrModel, 102},
    {PORTRAIT_SEGMENTATION_ULTIMATE_CPU_BASE_MODEL, "vb_ultimate_cpu_base_ov_model", "130.00000000",
     LoadIrModel, 130, 0},
    {PORTRAIT_SEGMENTATION_ULTIMATE_CPU_AFFINE_MODEL, "vb_ultimate_cpu_affine_ov_model",
     "131.00000000", LoadIrModel, 131, 0},
    {FACE_LANDMARK_MODEL, "face_landmark_model", "", LoadBuiltIn<LandmarkNetDescriptor>, 103},
    {LIP_SYNC_MODEL, "lip_sync_model", "", LoadBuiltIn<LipsyncNetDescriptor>, 108},
    {HAND_DETECTION_MODEL, "hand_detection_model", "", LoadBuiltIn<HandDetectionNetDescriptor>,
     106},
    {HAND_LANDMARK_MODEL, "hand_landmark_model", "", LoadBuiltIn<HandLandmarkNetDescriptor>, 107},
    {GESTURE_CLASSIFICATION_MODEL, "gesture_classification_model", "", LoadYamlModel, 136},
    {EDNET_DENOISE_MODEL, "denoise_ed_qv_model", "132.00000000", LoadYamlModel, 132},
};

}  // namespace

// The first request for an id does the loading and later ones return a copy of the stored record,
// so a failed load is not tried again. An id without a row also gets an entry, with an empty
// record and an empty tried list, which MissingReason turns into "no such model".
CpuModelInfo ModelZoo::GetCpuModelInfo(int32_t modelId) {
  const auto [entry, isNew] = cpuModelCache.try_emplace(modelId);
  // These are references into the map entry, so the loader and the lines below write straight to
  // the cache. The graph has to end up there, since the returned copies point to it.
  auto& [record, graph, tried] = entry->second;
  const auto* row = std::ranges::find(kCpuModels, modelId, &CpuModelRow::id);
  if (isNew && row != std::end(kCpuModels)) {
    record.name = row->name;
    record.version = row->version;
    record.fp32Weights = row->fp32Weights;
    // A failure leaves the graph or the weights unset.
    const ErrorCode result = row->load(caches, record, graph, row->fileId);
    if (!record.graph || !record.weights.data) {
      const std::string path = ResourceFilePath(row->fileId);
      tried.push_back({path, FileProblem(result, path)});
    }
  }
  return record;
}

std::unique_ptr<HNXNetwork> ModelZoo::CreateCpuNetwork(int32_t modelId) {
  const CpuModelInfo record = GetCpuModelInfo(modelId);
  if (!record.graph || !record.weights.data) {
    // The entry exists, as GetCpuModelInfo has just made it. Its list is kept with the entry, so a
    // repeated request for a failed model can still say where the first one looked.
    lastTried = cpuModelCache[modelId].tried;
    return nullptr;
  }
  return std::make_unique<MKLNetwork>(record);
}

}  // namespace ns_qim
