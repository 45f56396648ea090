#include "store/resource_files.h"

#include <algorithm>
#include <limits>

#include "platform/system.h"
#include "store/folders.h"

namespace ns_qim {
namespace {

struct ResourceFile {
  uint32_t id;
  const char* name;
};

constexpr ResourceFile kResourceFiles[] = {
    {101, "101.20240610.bin"},
    {102, "102.20240610.bin"},
    {103, "landmark_weights.bin"},
    {106, "hand_detection_weights.bin"},
    {107, "hand_landmark_weights.bin"},
    {108, "lipsync_weights.bin"},
    {109, "109.20240610.bin"},
    {115, "faceattrib_glasses_weights.bin"},
    {116, "faceattrib_beard_weights.bin"},
    {117, "modelnet.bin"},
    {118, "hair_weights.bin"},
    {136, "134.20250101.bin"},  // Not a slip: bundles carry the file under this name.
};

bool ReadResource(uint32_t fileId, std::vector<uint8_t>& bytes) {
  const std::string path = ResourceFilePath(fileId);
  return !path.empty() && System::Current().ReadFile(path, std::numeric_limits<uint32_t>::max(),
                                                     bytes) == FileResult::DONE;
}

}  // namespace

std::string ResourceFilePath(uint32_t fileId) {
  const auto* file = std::find_if(std::begin(kResourceFiles), std::end(kResourceFiles),
                                  [&](const ResourceFile& row) { return row.id == fileId; });
  const std::string folder = GetResourcesFolder();
  if (file == std::end(kResourceFiles) || folder.empty()) return {};
  return folder + "/" + file->name;
}

TensorDesc LoadResourceWeights(uint32_t fileId, std::vector<uint8_t>& bytes) {
  if (!ReadResource(fileId, bytes)) bytes.clear();
  return {TensorType::F32, bytes.empty() ? nullptr : bytes.data(),
          static_cast<uint32_t>(bytes.size())};
}

}  // namespace ns_qim
