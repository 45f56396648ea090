#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_code.h"
#include "platform/system.h"
#include "store/model_info.h"

namespace ns_qim {

// The runtime opens a model from a folder, while the store holds its files in memory. For the
// length of one load this puts them in <data folder>/<stamp>/<name>.mlmodelc, where the stamp is
// the load's start in microseconds since 1970. Loads in other threads and processes get other
// stamps, so nothing is locked.
class ModelStaging {
 public:
  ModelStaging() = default;
  ModelStaging(const ModelStaging&) = delete;
  ModelStaging& operator=(const ModelStaging&) = delete;
  ~ModelStaging() { Cleanup(); }

  // `source` is a compiled-model folder, or the folder that holds <name>.mlmodelc. Creates nothing.
  ErrorCode Init(const std::string& source, const std::string& name);
  // Copies the source folder, adds the record's blobs and, if asked, tells where they are.
  ErrorCode Prepare(const CoreMlModelInfo& info, std::string* stagedPath);
  // Removes this load's copy, and those that other processes left more than a day ago.
  void Cleanup() noexcept;

 private:
  void UseStamp(int64_t newStamp);
  ErrorCode ClaimStampFolder();
  ErrorCode MakeDir(const std::string& path);
  ErrorCode CopyTemplate();
  ErrorCode WriteBlobFile(const TensorDesc& blob, const std::string& path);

  void RemoveStagedCopy() noexcept;
  void WithdrawSharedWriting(const std::string& folder);
  void SetPermissions(const std::string& path, uint32_t mode, bool recursive);
  void PurgeStale(const std::string& folder);
  bool ContainsCompiledModel(const std::string& folder);

  System& fileManager = System::Current();
  std::string appFolder;
  std::string dataFolder;
  std::string stampFolder;
  std::string stagedModel;
  std::string sourceModel;
  std::string modelFolderName;
  int64_t stamp = 0;
  bool ownsStampFolder = false;  // Until then a folder of that name is another load's.
};

// True for the empty text.
bool IsAllDigits(std::string_view text);

}  // namespace ns_qim
