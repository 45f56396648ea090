// Finding a model's file by its type and its oldest acceptable version.
#pragma once

#include <string>
#include <vector>

#include "base/error_code.h"
#include "store/folders.h"
#include "store/model_file_type.h"

namespace ns_qim {

// Named here because the log tells these failures apart.
constexpr ErrorCode kCannotOpenDirectory = Code(0xEFE5FEFC);  // Also when it is missing.
constexpr ErrorCode kDirectoryTooOld = Code(0xEF67FFC0);      // FindModelFileInDir's.

// The names in dir that contain filter, "." and ".." among them, in ascending byte order. A leading
// "~" stands for the home folder.
ErrorCode ListDirectory(std::string dir, const std::string& filter, std::vector<std::string>& out);

// Both look-ups consider only the first name that contains the type's extension, compare versions
// as text, and leave `path` alone when they fail.

// Searches the model's download folder.
ErrorCode FindModelFile(ModelFileType type, const std::string& name, const std::string& minVersion,
                        std::string& path);

// Searches dir, which ends with "/"; an empty dir becomes the model's download folder. `version` is
// set even when the file is refused as too old.
ErrorCode FindModelFileInDir(ModelFileType type, std::string& dir, const std::string& name,
                             const std::string& minVersion, std::string& path,
                             std::string& version);

}  // namespace ns_qim
