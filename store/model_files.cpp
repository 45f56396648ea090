#include "store/model_files.h"

#include <algorithm>
#include <utility>

#include "platform/system.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kDirectoryNotNamed = Code(0xF007FFBA);

// The two look-ups fail in the same ways, each with codes of its own.
struct LookupCodes {
  ErrorCode unknownType;
  ErrorCode noFile;
  ErrorCode noVersionInName;
  ErrorCode tooOld;
};
constexpr LookupCodes kDownloadLookup{Code(0xEFB8FF00), Code(0xEFB1FFC0), Code(0xEFA4FFC0),
                                      Code(0xEF9EFFC0)};
constexpr LookupCodes kDirectoryLookup{Code(0xEF80FF00), Code(0xEF79FFC0), Code(0xEF6DFFC0),
                                       kDirectoryTooOld};

ErrorCode FindFirstFile(const LookupCodes& codes, ModelFileType type, const std::string& dir,
                        const std::string& minVersion, std::string& path, std::string& version) {
  const ModelFileTraits* traits = TraitsOf(type);
  if (!traits) return codes.unknownType;
  // Without a home folder there is no download folder to open.
  if (dir.empty()) return kCannotOpenDirectory;

  std::vector<std::string> names;
  const ErrorCode listed = ListDirectory(dir, std::string(traits->extension), names);
  if (Failed(listed)) return listed;
  if (names.empty()) return codes.noFile;

  const std::string& first = names.front();
  const size_t dot = first.rfind('.');
  if (dot == std::string::npos) return codes.noVersionInName;
  version = first.substr(0, dot);
  if (version < minVersion) return codes.tooOld;
  path = dir + first;
  return kSuccess;
}

}  // namespace

ErrorCode ListDirectory(std::string dir, const std::string& filter, std::vector<std::string>& out) {
  out.clear();
  if (dir.empty()) return kDirectoryNotNamed;
  System& system = System::Current();
  if (dir.front() == '~') {
    const std::string home = system.HomeFolder();
    if (home.empty()) return kCannotOpenDirectory;
    dir.replace(0, 1, home);
  }

  auto names = system.ListFolder(dir);
  if (!names) return kCannotOpenDirectory;
  out = std::move(*names);
  out.insert(out.end(), {".", ".."});
  std::erase_if(out, [&](const std::string& name) { return name.find(filter) == name.npos; });
  std::ranges::sort(out);
  return kSuccess;
}

ErrorCode FindModelFile(ModelFileType type, const std::string& name, const std::string& minVersion,
                        std::string& path) {
  std::string version;
  return FindFirstFile(kDownloadLookup, type, GetDownloadFolder(name), minVersion, path, version);
}

ErrorCode FindModelFileInDir(ModelFileType type, std::string& dir, const std::string& name,
                             const std::string& minVersion, std::string& path,
                             std::string& version) {
  if (dir.empty()) dir = GetDownloadFolder(name);
  return FindFirstFile(kDirectoryLookup, type, dir, minVersion, path, version);
}

}  // namespace ns_qim
