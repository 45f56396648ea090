// Where model files live. A folder that cannot be determined, as without a home folder, is the
// empty text, and so is every folder inside it.
#pragma once

#include <string>

namespace ns_qim {

// The framework's resources, inside the host's bundle.
std::string GetResourcesFolder();
// "qim" in the user's Application Support folder.
std::string GetApplicationFolder();
// "data" in the application folder: it holds the downloads and the staged models.
std::string GetDataFolder();
// Where newer files of one model arrive. Unlike the others, it ends with "/".
std::string GetDownloadFolder(const std::string& modelName);

}  // namespace ns_qim
