#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "store/model_file_type.h"

namespace ns_qim::test {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

template <typename Element>
Bytes BytesOf(const std::vector<Element>& elements) {
  const auto* first = reinterpret_cast<const uint8_t*>(elements.data());
  return {first, first + elements.size() * sizeof(Element)};
}

// Both throw when they fail. WriteBytes makes the folders on the way.
Bytes ReadBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const Bytes& bytes);

// A container that any version of the library may read.
Bytes MakeContainer(ModelFileType type, const Bytes& section1, const Bytes& section2);

// The container of a model that the calling test program's fixture script has saved under that
// name; see qim_add_fixtures.
Bytes Fixture(const std::string& name);

// A temporary bundle and home folder, which the library uses while the sandbox lives. Derive from
// it to make a call of the system fail or to move the clock.
class Sandbox : public System {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() override;

  // Only the root exists from the start.
  const std::filesystem::path& Root() const { return root; }
  std::filesystem::path Resources() const;
  std::filesystem::path Data() const;

  // Each of these returns the path of the model file that it made: for a compiled model, the folder
  // that holds "net.bin".
  std::filesystem::path InstallResource(const std::string& fileName, const Bytes& bytes) const;
  std::filesystem::path InstallDownload(const std::string& modelName, const std::string& fileName,
                                        const Bytes& bytes) const;
  // In the resources. The version is empty for a model that has none.
  std::filesystem::path InstallCompiledModel(const std::string& modelName,
                                             const std::string& version,
                                             const Bytes& container) const;
  std::filesystem::path DownloadCompiledModel(const std::string& modelName,
                                              const std::string& version,
                                              const Bytes& container) const;

  // The names in the data folder other than that of the downloads, sorted.
  std::vector<std::string> StagedCopies() const;

  std::string BundlePath() override;
  std::string HomeFolder() override;
  std::string ApplicationSupportFolder() override;

 private:
  std::filesystem::path root;
  System* replaced;
};

}  // namespace ns_qim::test
