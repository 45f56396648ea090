/*
 * Puts a compiled model on disk under a folder of its own, so that it can be opened by path, and
 * takes it away afterwards. Init settles the paths and looks for the source, and Prepare relies on
 * them to claim a folder, copy the source's entries and write the blobs. Prepare stops at the
 * first error code, while tidying gives up quietly. Removal of the load's own copy hangs on
 * ownsStampFolder, which becomes true only in ClaimStampFolder; other loads' folders go only
 * through PurgeStale, by age.
 */
#include "coreml/model_staging.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "store/folders.h"
#include "store/model_file_type.h"
#include "store/utilities.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kSourceModelMissing = Code(0xFFD3FEFD);
constexpr ErrorCode kCannotMakeFolder = Code(0xFF54FEFC);
constexpr ErrorCode kCannotCopyTemplate = Code(0xFF3EFEFC);
constexpr ErrorCode kCannotOpenBlobFile = Code(0xFF91FEFD);
constexpr ErrorCode kBlobFileIncomplete = Code(0xFF8AFEFB);

constexpr int64_t kStaleAfterMicroseconds = 86'401'000'000;  // A day and a second.
constexpr uint32_t kRemovableMode = 0755;
// Write permission for the group and for others.
constexpr uint32_t kSharedWriteBits = 0022;

// For tidying that may be left undone. It allocates, and must not throw out of a destructor.
void BestEffort(const auto& tidy) noexcept {
  // Anything thrown that is not a std::exception would still end the process here, because of
  // noexcept.
  try {
    tidy();
  } catch (const std::exception&) {
    return;
  }
}

}  // namespace

ErrorCode ModelStaging::Init(const std::string& source, const std::string& name) {
  appFolder = GetApplicationFolder();
  dataFolder = GetDataFolder();
  modelFolderName = name + std::string(kCompiledModelExtension);
  UseStamp(fileManager.MicrosecondsSince1970());
  // With the name "m", a source of "/a/m.mlmodelc" is taken as it is, and "/a" becomes
  // "/a/m.mlmodelc".
  sourceModel = source.ends_with(kCompiledModelExtension) ? source : source + "/" + modelFolderName;
  return fileManager.KindOf(sourceModel) == ItemKind::MISSING ? kSourceModelMissing : kSuccess;
}

ErrorCode ModelStaging::Prepare(const CoreMlModelInfo& info, std::string* stagedPath) {
  // A second call would otherwise claim another folder and forget the first, which nobody would
  // then remove before it is stale.
  RemoveStagedCopy();
  if (const ErrorCode result = MakeDir(appFolder)) return result;
  if (const ErrorCode result = MakeDir(dataFolder)) return result;
  // MakeDir will not do for this step: it accepts a folder that already exists, which may be
  // another load's.
  if (const ErrorCode result = ClaimStampFolder()) return result;
  if (const ErrorCode result = MakeDir(stagedModel)) return result;
  if (const ErrorCode result = CopyTemplate()) return result;

  for (const auto& [blob, file] : {std::pair{info.netBlob, "/model.espresso.net"},
                                   std::pair{info.shapeBlob, "/model.espresso.shape"},
                                   std::pair{info.milBlob, "/model.mil"}}) {
    if (const ErrorCode result = WriteBlobFile(blob, stagedModel + file)) return result;
  }
  if (stagedPath) *stagedPath = stagedModel;
  return kSuccess;
}

void ModelStaging::Cleanup() noexcept {
  RemoveStagedCopy();
  BestEffort([this] {
    PurgeStale(appFolder);
    PurgeStale(dataFolder);
  });
}

void ModelStaging::UseStamp(int64_t newStamp) {
  stamp = newStamp;
  stampFolder = dataFolder + "/" + std::to_string(stamp);
  stagedModel = stampFolder + "/" + modelFolderName;
}

// Creating the folder is itself the test, so two loads that start in the same microsecond cannot
// both own it. If stamp 1000 is taken, `continue` runs the loop's step and 1001 is tried. A result
// other than ALREADY_EXISTS ends the loop, so a real failure is not retried.
ErrorCode ModelStaging::ClaimStampFolder() {
  for (;; UseStamp(stamp + 1)) {
    const CreateResult result = fileManager.CreateNewFolder(stampFolder);
    if (result == CreateResult::ALREADY_EXISTS) continue;
    ownsStampFolder = result == CreateResult::CREATED;
    return ownsStampFolder ? kSuccess : kCannotMakeFolder;
  }
}

ErrorCode ModelStaging::MakeDir(const std::string& path) {
  if (path.empty()) return kCannotMakeFolder;  // There is no home folder.
  const bool exists = fileManager.KindOf(path) != ItemKind::MISSING;
  return exists || fileManager.CreateFolders(path) ? kSuccess : kCannotMakeFolder;
}

ErrorCode ModelStaging::CopyTemplate() {
  const auto names = fileManager.ListFolder(sourceModel);
  if (!names) return kCannotCopyTemplate;
  const bool copied = std::ranges::all_of(*names, [this](const std::string& name) {
    return fileManager.CopyItem(sourceModel + "/" + name, stagedModel + "/" + name);
  });
  return copied ? kSuccess : kCannotCopyTemplate;
}

ErrorCode ModelStaging::WriteBlobFile(const TensorDesc& blob, const std::string& path) {
  // A blob without data writes nothing, and a file of that name from the template stays.
  if (!blob.data) return kSuccess;
  const FileResult result =
      fileManager.WriteFile(path, {static_cast<const uint8_t*>(blob.data), blob.count});
  if (result == FileResult::CANNOT_OPEN) return kCannotOpenBlobFile;
  return result == FileResult::DONE ? kSuccess : kBlobFileIncomplete;
}

void ModelStaging::RemoveStagedCopy() noexcept {
  // The claim is given up before the work starts, so Cleanup followed by the destructor removes
  // the folder once.
  if (!std::exchange(ownsStampFolder, false)) return;
  BestEffort([this] {
    // These returns leave only the lambda and skip the permission changes; RemoveItem below still
    // runs.
    if (fileManager.OwnKindOf(stampFolder) != ItemKind::FOLDER) return;
    if (fileManager.OwnKindOf(stagedModel) == ItemKind::MISSING) return;
    WithdrawSharedWriting(appFolder);
    WithdrawSharedWriting(dataFolder);
    SetPermissions(stampFolder, kRemovableMode, false);
    SetPermissions(stagedModel, kRemovableMode, true);
  });
  fileManager.RemoveItem(stampFolder);
}

// The user's own folders come down to kRemovableMode at most; a private one stays private.
void ModelStaging::WithdrawSharedWriting(const std::string& folder) {
  const std::optional<uint32_t> mode = fileManager.PermissionsOf(folder);
  // 0775 has the group's write bit and becomes 0755; 0700 has neither bit and is not touched.
  if (mode && (*mode & kSharedWriteBits)) {
    fileManager.SetPermissions(folder, *mode & ~kSharedWriteBits);
  }
}

// `recursive` reaches one level down. Links are passed over, since the change would go through.
void ModelStaging::SetPermissions(const std::string& path, uint32_t mode, bool recursive) {
  if (fileManager.OwnKindOf(path) != ItemKind::FOLDER) return;
  const auto names = fileManager.ListFolder(path);
  if (!names) return;
  fileManager.SetPermissions(path, mode);
  if (!recursive) return;

  const std::string prefix = path + "/";
  for (const std::string& name : *names) {
    const std::string entry = prefix + name;
    // A file gets the mode here. Anything else goes to the nested call, which drops whatever is
    // not a real folder and, with `recursive` false, leaves a subfolder's contents alone.
    if (fileManager.OwnKindOf(entry) == ItemKind::FILE) {
      fileManager.SetPermissions(entry, mode);
    } else {
      SetPermissions(entry, mode, false);
    }
  }
}

void ModelStaging::PurgeStale(const std::string& folder) {
  const int64_t newestStale = fileManager.MicrosecondsSince1970() - kStaleAfterMicroseconds;
  const auto names = fileManager.ListFolder(folder);
  if (!names) return;

  const std::string prefix = folder + "/";
  for (const std::string& name : *names) {
    // The tests on the name come first, so a folder is listed only if its name is a number that is
    // old enough.
    if (IsAllDigits(name) && ParseInt(name) <= newestStale &&
        ContainsCompiledModel(prefix + name)) {
      fileManager.RemoveItem(prefix + name);
    }
  }
}

bool ModelStaging::ContainsCompiledModel(const std::string& folder) {
  if (fileManager.OwnKindOf(folder) != ItemKind::FOLDER) return false;
  const auto names = fileManager.ListFolder(folder);
  // A folder that cannot be listed counts as having no model, and so is kept.
  return names && std::ranges::any_of(*names, [](const std::string& name) {
           return name.ends_with(kCompiledModelExtension);
         });
}

bool IsAllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace ns_qim
