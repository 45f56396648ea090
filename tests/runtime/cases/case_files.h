// What the case drivers read from the folders that the generators write beside them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ns_qim::test {

// The names of the folders in `root`, sorted; none where it does not exist.
std::vector<std::string> CaseFolderNames(const std::filesystem::path& root);

// Little-endian 32-bit floats, back to back.
std::vector<float> ReadFloats(const std::filesystem::path& file);

}  // namespace ns_qim::test
