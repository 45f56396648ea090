// The line that follows a failed load: which model, every place looked at, and what was wrong
// there.
#include <gmock/gmock.h>

#include <functional>
#include <string_view>
#include <utility>

#include "base/names.h"
#include "models/model_zoo.h"
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;

// The tests may run as root, whom permissions do not stop, so the faults are made here.
struct FaultySystem : Sandbox {
  // Each override hands the call on to the sandbox unless its switch is off. With all three on, as
  // they are at the start, this behaves like a plain Sandbox.
  std::string ApplicationSupportFolder() override {
    return hasHome ? Sandbox::ApplicationSupportFolder() : "";
  }
  FileResult ReadFile(const std::string& path, uint64_t maxBytes,
                      std::vector<uint8_t>& bytes) override {
    // Fails every read, wherever the file lies, and leaves the file itself in place, so that it is
    // found and yet cannot be opened.
    return readable ? Sandbox::ReadFile(path, maxBytes, bytes) : FileResult::CANNOT_OPEN;
  }
  CreateResult CreateNewFolder(const std::string& path) override {
    return writable ? Sandbox::CreateNewFolder(path) : CreateResult::FAILED;
  }

  bool hasHome = true;
  bool readable = true;
  bool writable = true;
};

// A well-formed container with meaningless contents. The faults below damage it in one respect at
// a time, so the log can name just that one.
Bytes Container() {
  return MakeContainer(ModelFileType::CORE_ML, BytesOf("net"), BytesOf("shape"));
}

// Puts the sandbox's folders in place of "{res}" and "{data}".
std::string Filled(std::string text, const FaultySystem& system) {
  const std::pair<std::string_view, fs::path> folders[] = {{"{res}", system.Resources()},
                                                           {"{data}", system.Data()}};
  for (const auto& [token, folder] : folders) {
    // Searches from the start after each replacement, so a folder's own path must not contain the
    // token.
    for (size_t at = text.find(token); at != text.npos; at = text.find(token)) {
      text.replace(at, token.size(), folder.string());
    }
  }
  return text;
}

constexpr MethodFlags kStandard = BackendFlag::COREML | QualityFlag::STANDARD;
// The lowest version that the standard model accepts, as the row with 101.2024 shows.
constexpr char kVersion[] = "101.20240610";
// How the message begins when the resources have no folder for the model. The rows append what was
// found in the data folder.
constexpr char kMissingFolders[] =
    "0xFFD9FFF6 (no network could be made for the model): no usable model "
    "file&Tried={res}/bgr_mac/: "
    "missing folder (0xEFE5FEFC); ";

TEST(LoadFailureLog, NamesTheModelAndWhatWasWrongWhereItLooked) {
  // Most rows describe the standard portrait model on Core ML by the defaults; a row with other
  // flags or another model also gives the name that the log prints for it.
  const struct {
    const char* fault;
    std::function<void(FaultySystem&)> make;
    std::string tail;  // Of the line after "ModelInitFailure=".
    MethodFlags flags = kStandard;
    ModelId model = PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL;
    const char* name = "PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL(COREML;)";
  } rows[] = {
    {"no model anywhere", [](FaultySystem&) {},
     std::string(kMissingFolders) + "{data}/VideoModel/bgr_mac/: missing folder (0xEFE5FEFC)"},
    {"a wrongly named folder",
     [](FaultySystem& system) {
       // The folder lacks the ".mlmodelc" ending, so its contents are not looked at, and the
       // model's folder counts as having no model file.
       WriteBytes(system.Data() / "VideoModel/bgr_mac" / kVersion / "net.bin", Container());
     },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/: missing: no model file in the folder (0xEF79FFC0)"},
    {"too old a version",
     [](FaultySystem& system) { system.DownloadCompiledModel("bgr_mac", "101.2024", Container()); },
     std::string(kMissingFolders) + "{data}/VideoModel/bgr_mac/: too old: version 101.2024 is "
                                    "below 101.20240610 (0xEF67FFC0)"},
    {"an empty file",
     [](FaultySystem& system) { system.DownloadCompiledModel("bgr_mac", kVersion, {}); },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc/net.bin: empty (0xEF54FEFC)"},
    {"a downloaded file one byte over 50 MiB",
     [](FaultySystem& system) {
       Bytes bytes = Container();
       // 50 MiB are 52428800 bytes, and one more is refused. The container at the front is intact,
       // so the size alone is at fault.
       bytes.resize((size_t{50} << 20) + 1);
       system.DownloadCompiledModel("bgr_mac", kVersion, bytes);
     },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc/net.bin: over 50 MiB (0xEF54FEFC)"},
    {"an installed file one byte over 50 MiB",
     [](FaultySystem& system) {
       Bytes bytes = Container();
       bytes.resize((size_t{50} << 20) + 1);
       // The same limit holds for installed files. Here the data folder comes first in the list
       // and the file that was found comes last, the reverse of the order in kMissingFolders.
       system.InstallCompiledModel("bgr_mac", kVersion, bytes);
     },
     "0xFFD9FFF6 (no network could be made for the model): no usable model file&Tried="
     "{data}/VideoModel/bgr_mac/: missing folder (0xEFE5FEFC); "
     "{res}/bgr_mac/101.20240610.mlmodelc/net.bin: over 50 MiB (0xEF54FEFC)"},
    {"a truncated file",
     [](FaultySystem& system) {
       Bytes bytes = Container();
       // Cuts the file within its header: the name at the front is still whole, but the byte table
       // is not.
       bytes.resize(200);
       system.DownloadCompiledModel("bgr_mac", kVersion, bytes);
     },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc/net.bin: truncated: the header ends "
         "inside the byte table (0xEEFFFF00)"},
    {"a damaged header",
     [](FaultySystem& system) {
       Bytes bytes = Container();
       // One wrong byte in the name is enough, and the rest of the container is not judged.
       bytes[0] = 'X';
       system.DownloadCompiledModel("bgr_mac", kVersion, bytes);
     },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc/net.bin: damaged header: it does not "
         "begin with the container's name (0xEF12FF00)"},
    {"an unreadable file",
     [](FaultySystem& system) {
       // The file is there and well formed, so the message must say that it cannot be opened and
       // not that it is missing.
       system.DownloadCompiledModel("bgr_mac", kVersion, Container());
       system.readable = false;
     },
     std::string(kMissingFolders) +
         "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc/net.bin: unreadable: it cannot be "
         "opened (0xEF4BFEFC)"},
    {"a data folder that cannot be written",
     [](FaultySystem& system) {
       // A usable model is found this time, so the failure is a different one, with its own code,
       // and the list shows the model followed by the folder that could not be written.
       system.DownloadCompiledModel("bgr_mac", kVersion, Container());
       system.writable = false;
     },
     "0xFF54FEFC (a folder in the data folder cannot be made)&Tried="
     "{data}/VideoModel/bgr_mac/101.20240610.mlmodelc; {data}: folder not writable (0xFF54FEFC)"},
    {"no home folder",
     [](FaultySystem& system) {
       // Installed among the resources, because without a home the data folder is unknown. The
       // load still fails, for it needs a folder there even for an installed model.
       system.InstallCompiledModel("bgr_mac", kVersion, Container());
       system.hasHome = false;
     },
     "0xFF54FEFC (a folder in the data folder cannot be made)&Tried="
     "{res}/bgr_mac/101.20240610.mlmodelc; (no folder): the data folder is unknown: set HOME or "
     "XDG_DATA_HOME"},
    {"flags that select no backend", [](FaultySystem&) {},
     "0xFFD9FFF6 (no network could be made for the model): the flags select no backend of this "
     "build&Tried=nothing",
     BackendFlag::COREML | BackendFlag::OV_MKLDNN, PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL,
     "PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL(COREML;OV_MKLDNN;)"},
#if defined(__x86_64__)
    {"missing weights of the CPU engine", [](FaultySystem&) {},
     "0xFFD9FFF6 (no network could be made for the model): no usable model file&Tried="
     "{res}/landmark_weights.bin: missing",
     BackendFlag::MKLDNN, FACE_LANDMARK_MODEL, "FACE_LANDMARK_MODEL(MKLDNN;)"},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // A new sandbox for every row, so no files or switches carry over. The fault is made before
    // the zoo and its network exist, since Init looks at the folders.
    FaultySystem system;
    row.make(system);
    Host host;
    ModelZoo zoo;
    EXPECT_NE(zoo.CreateNetWrapper(row.flags, row.model)->Init(), kSuccess);
    // The failure has to be the last line of the log, and it is compared as a whole: name, code,
    // reason, places and their order.
    EXPECT_EQ(
        host.Log().back(),
        Filled("ModelName=" + std::string(row.name) + "&ModelInitFailure=" + row.tail, system));
  }
}

}  // namespace
}  // namespace ns_qim::test
