/*
 * Lists case folders and loads raw float files for the tests that run them.
 */
#include "tests/runtime/cases/case_files.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "tests/support/sandbox.h"

namespace ns_qim::test {

namespace fs = std::filesystem;

std::vector<std::string> CaseFolderNames(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code missing;
  // With an error code, a root that cannot be opened gives an empty range instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(root, missing)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

std::vector<float> ReadFloats(const fs::path& file) {
  const Bytes bytes = ReadBytes(file);
  // Bytes after the last whole float are dropped: 10 bytes give 2 values.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

}  // namespace ns_qim::test
