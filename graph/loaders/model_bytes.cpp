/*
 * Gets a model's description and weights into the caller's two vectors, from a downloaded file if
 * one qualifies and from the resource otherwise. A download that cannot be found, fails to parse
 * or has no description is passed over without an error, so the code that the caller sees is the
 * resource's.
 */
#include "graph/loaders/model_bytes.h"

#include "store/model_container.h"
#include "store/model_files.h"
#include "store/resource_files.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kEmptyDescription = Code(0xFFD5FFBA);

bool ReadDownload(ModelFileType fileType, const std::string& name, const std::string& version,
                  std::vector<uint8_t>& description, std::vector<uint8_t>& weights) {
  std::string path;
  if (FindModelFile(fileType, name, version, path) != kSuccess) return false;
  // A path that holds the record's own version is taken for a copy of the resource.
  if (version.empty() || path.find(version) != std::string::npos) return false;
  return ReadModelContainer(fileType, path, description, weights) == kSuccess &&
         !description.empty();
}

}  // namespace

ErrorCode ReadModelBytes(ModelFileType fileType, const std::string& name,
                         const std::string& version, uint32_t resourceId,
                         std::vector<uint8_t>& description, std::vector<uint8_t>& weights,
                         bool tryDownloaded) {
  if (tryDownloaded && ReadDownload(fileType, name, version, description, weights)) return kSuccess;

  std::vector<uint8_t> container;
  // The descriptor is a view that owns nothing, so container has to stay alive until the parse is
  // over.
  const TensorDesc resource = LoadResourceWeights(resourceId, container);
  const ErrorCode parsed =
      ParseModelContainer(fileType, resource.data, resource.count, &description, &weights);
  if (Failed(parsed)) return parsed;
  return description.empty() ? kEmptyDescription : kSuccess;
}

}  // namespace ns_qim
