// The container that a model's two sections travel in. Numbers are little-endian u32.
//
//     0  magic, 7 characters
//     7  the lengths of sections 1 and 2
//    15  the oldest library that may read it: major, minor, patch
//    27  256 bytes: the plain value of each stored byte value
//   283  section 1, always substituted; then section 2, substituted for CORE_ML only
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "store/model_file_type.h"

namespace ns_qim {

// Named here because the log tells these causes apart.
constexpr ErrorCode kFileMissingOrTooLarge = Code(0xEF54FEFC);  // Or empty.

// Reads a container of 1 byte to 50 MiB. For CORE_ML, path is the folder that holds "net.bin".
ErrorCode ReadModelContainer(ModelFileType type, const std::string& path,
                             std::vector<uint8_t>& section1, std::vector<uint8_t>& section2);

// A section whose destination is null is skipped. Section 1 stays written when section 2 fails.
ErrorCode ParseModelContainer(ModelFileType type, const void* data, uint64_t size,
                              std::vector<uint8_t>* section1, std::vector<uint8_t>* section2);

// Succeeds when the library is at least that version.
ErrorCode CheckModelVersion(uint32_t major, uint32_t minor, uint32_t patch);

}  // namespace ns_qim
