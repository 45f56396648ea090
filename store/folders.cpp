#include "store/folders.h"

#include "platform/system.h"

namespace ns_qim {
namespace {

std::string Inside(const std::string& folder, const std::string& relativePath) {
  if (folder.empty()) return {};
  return folder + (folder.ends_with('/') ? "" : "/") + relativePath;
}

}  // namespace

std::string GetResourcesFolder() {
  return Inside(System::Current().BundlePath(),
                "Contents/Frameworks/libqimFramework.framework/Resources");
}

std::string GetApplicationFolder() {
  return Inside(System::Current().ApplicationSupportFolder(), "qim");
}

std::string GetDataFolder() { return Inside(GetApplicationFolder(), "data"); }

std::string GetDownloadFolder(const std::string& modelName) {
  return Inside(GetDataFolder(), "VideoModel/" + modelName + "/");
}

}  // namespace ns_qim
