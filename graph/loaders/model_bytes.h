#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "store/model_file_type.h"

namespace ns_qim {

// Fetches a described model: from its download when `tryDownloaded` is set and the download is
// newer than `version` and sound, otherwise from the container `resourceId` in the resources.
ErrorCode ReadModelBytes(ModelFileType fileType, const std::string& name,
                         const std::string& version, uint32_t resourceId,
                         std::vector<uint8_t>& description, std::vector<uint8_t>& weights,
                         bool tryDownloaded);

}  // namespace ns_qim
