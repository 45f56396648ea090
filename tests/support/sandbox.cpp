/*
 * Builds model containers and keeps them in a temporary folder tree that stands in for the
 * application bundle and the home folder. A Sandbox registers itself as the System on
 * construction, so the paths it reports lead into that tree, and puts the former System back on
 * destruction. The install methods derive their paths from Resources() and Data() and create
 * missing folders as they write.
 */
#include "tests/support/sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;

// The substitution adds a constant, so that applying it the wrong way round shows.
constexpr uint8_t kSubstitutionStep = 37;

void AppendU32(Bytes& bytes, size_t value) {
  // The lowest byte comes first: 300 becomes 44, 1, 0, 0. Bits above the 32nd are dropped.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendSection(Bytes& bytes, const Bytes& section, uint8_t step) {
  // The subtraction wraps around at 256: with a step of 37, a plain 10 is stored as 229. A step of
  // 0 leaves the section as it is.
  for (const uint8_t plain : section) bytes.push_back(static_cast<uint8_t>(plain - step));
}

fs::path MakeTemporaryFolder() {
  std::string path = fs::temp_directory_path() / "qim-test-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so path holds the real name afterwards.
  if (!mkdtemp(path.data())) throw std::runtime_error("cannot make " + path);
  return path;
}

fs::path Written(const fs::path& file, const Bytes& bytes) {
  WriteBytes(file, bytes);
  return file;
}

}  // namespace

Bytes ReadBytes(const fs::path& file) {
  Bytes bytes(fs::file_size(file));
  std::ifstream stream(file, std::ios::binary);
  stream.read(reinterpret_cast<char*>(bytes.data()), std::ssize(bytes));
  if (!stream) throw std::runtime_error("cannot read " + file.string());
  return bytes;
}

void WriteBytes(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
  // Flushing brings out a failed write here, whereas the stream's destructor would swallow it.
  if (!stream.flush()) throw std::runtime_error("cannot write " + file.string());
}

Bytes MakeContainer(ModelFileType type, const Bytes& section1, const Bytes& section2) {
  Bytes bytes = BytesOf(TraitsOf(type)->magic);
  AppendU32(bytes, section1.size());
  AppendU32(bytes, section2.size());
  for (const size_t versionPiece : {1, 0, 0}) AppendU32(bytes, versionPiece);
  // The table is indexed by the stored byte and gives the plain one, which undoes AppendSection:
  // entry 229 is 229 + 37 - 256 = 10.
  for (int stored = 0; stored < 256; ++stored) {
    bytes.push_back(static_cast<uint8_t>(stored + kSubstitutionStep));
  }
  AppendSection(bytes, section1, kSubstitutionStep);
  // Only a CORE_ML container has its second section substituted as well.
  AppendSection(bytes, section2, type == ModelFileType::CORE_ML ? kSubstitutionStep : 0);
  return bytes;
}

Bytes Fixture(const std::string& name) {
  // Starting from the running executable makes the lookup independent of the working directory.
  return ReadBytes(fs::read_symlink("/proc/self/exe").parent_path() / "fixtures" / (name + ".bin"));
}

// The folder is made first, so if that throws, the System has not been replaced.
Sandbox::Sandbox() : root(MakeTemporaryFolder()), replaced(System::Replace(this)) {}

Sandbox::~Sandbox() {
  // The former System returns before the folder goes. The error code keeps remove_all from
  // throwing out of the destructor.
  System::Replace(replaced);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

fs::path Sandbox::Resources() const {
  return root / "Host.app/Contents/Frameworks/libqimFramework.framework/Resources";
}

fs::path Sandbox::Data() const { return root / "home/.local/share/qim/data"; }

fs::path Sandbox::InstallResource(const std::string& fileName, const Bytes& bytes) const {
  return Written(Resources() / fileName, bytes);
}

fs::path Sandbox::InstallDownload(const std::string& modelName, const std::string& fileName,
                                  const Bytes& bytes) const {
  return Written(Data() / "VideoModel" / modelName / fileName, bytes);
}

fs::path Sandbox::InstallCompiledModel(const std::string& modelName, const std::string& version,
                                       const Bytes& container) const {
  // Version "v2" of "blur" goes to "blur/v2.mlmodelc", and without a version it goes to
  // "blur/blur.mlmodelc".
  const std::string& baseName = version.empty() ? modelName : version;
  return InstallResource(modelName + "/" + baseName + ".mlmodelc/net.bin", container).parent_path();
}

fs::path Sandbox::DownloadCompiledModel(const std::string& modelName, const std::string& version,
                                        const Bytes& container) const {
  return InstallDownload(modelName, version + ".mlmodelc/net.bin", container).parent_path();
}

std::vector<std::string> Sandbox::StagedCopies() const {
  std::vector<std::string> names;
  std::error_code noDataFolder;
  // With the error code, a data folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(Data(), noDataFolder)) {
    if (entry.path().filename() != "VideoModel") names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

std::string Sandbox::BundlePath() { return root / "Host.app"; }

std::string Sandbox::HomeFolder() { return root / "home"; }

std::string Sandbox::ApplicationSupportFolder() { return root / "home/.local/share"; }

}  // namespace ns_qim::test
