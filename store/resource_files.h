// The CPU engine's weight files and containers among the framework's resources. x86-64 only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qimFramework.h"

namespace ns_qim {

// Reads the file into `bytes` and returns (F32, bytes.data(), the length in bytes). An unknown id
// or a file that cannot be read empties `bytes` and gives (F32, null, 0), as an empty file does.
TensorDesc LoadResourceWeights(uint32_t fileId, std::vector<uint8_t>& bytes);

// Where that file is looked for, or the empty text for an unknown id or an unknown bundle.
std::string ResourceFilePath(uint32_t fileId);

}  // namespace ns_qim
