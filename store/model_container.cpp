#include "store/model_container.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/tensor.h"
#include "base/version.h"
#include "platform/system.h"
#include "store/utilities.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kCannotOpenFile = Code(0xEF4BFEFC);
constexpr ErrorCode kCannotReadFile = Code(0xEF40FEFC);
constexpr ErrorCode kMagicCutOff = Code(0xEF24FF00);
constexpr ErrorCode kNotAContainerType = Code(0xEF17FF00);
constexpr ErrorCode kWrongMagic = Code(0xEF12FF00);
constexpr ErrorCode kLengthsCutOff = Code(0xEF0CFF00);
constexpr ErrorCode kVersionCutOff = Code(0xEF07FF00);
constexpr ErrorCode kTableCutOff = Code(0xEEFFFF00);
constexpr ErrorCode kSection1TooLong = Code(0xEEF9FF00);
constexpr ErrorCode kSection2TooLong = Code(0xEEEEFF00);
constexpr ErrorCode kLibraryVersionMalformed = Code(0xEEDAFF00);
constexpr ErrorCode kNeedsNewerLibrary = Code(0xEEBFFF00);

constexpr uint64_t kMaxFileBytes = uint64_t{50} << 20;

constexpr size_t kLengthsOffset = 7;
constexpr size_t kVersionOffset = 15;
constexpr size_t kTableOffset = 27;
constexpr size_t kSectionsOffset = 283;

uint32_t ReadU32(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
}

bool CopySection(std::span<const uint8_t> file, uint64_t start, uint64_t length, bool substituted,
                 std::vector<uint8_t>& section) {
  if (length == 0) {
    section.clear();
    return true;
  }
  if (start + length > file.size() || length > kMaxTensorBytes) return false;

  const auto stored = file.subspan(start, length);
  std::vector<uint8_t> plain(stored.begin(), stored.end());
  if (substituted) {
    const uint8_t* table = &file[kTableOffset];
    for (uint8_t& byte : plain) byte = table[byte];
  }
  section = std::move(plain);
  return true;
}

}  // namespace

ErrorCode ReadModelContainer(ModelFileType type, const std::string& path,
                             std::vector<uint8_t>& section1, std::vector<uint8_t>& section2) {
  if (path.empty()) return kFileMissingOrTooLarge;
  const std::string file = type == ModelFileType::CORE_ML ? path + "/net.bin" : path;
  const uint64_t size = GetFileSize(file);
  if (size == 0 || size > kMaxFileBytes) return kFileMissingOrTooLarge;

  std::vector<uint8_t> bytes;
  const FileResult read = System::Current().ReadFile(file, kMaxFileBytes, bytes);
  if (read == FileResult::CANNOT_OPEN) return kCannotOpenFile;
  if (read != FileResult::DONE) return kCannotReadFile;
  return ParseModelContainer(type, bytes.data(), bytes.size(), &section1, &section2);
}

ErrorCode ParseModelContainer(ModelFileType type, const void* data, uint64_t size,
                              std::vector<uint8_t>* section1, std::vector<uint8_t>* section2) {
  if (!data || size < kLengthsOffset) return kMagicCutOff;
  const std::span file(static_cast<const uint8_t*>(data), size);
  const ModelFileTraits* traits = TraitsOf(type);
  if (!traits || traits->magic.empty()) return kNotAContainerType;
  if (!std::ranges::equal(traits->magic, file.first(kLengthsOffset))) return kWrongMagic;

  if (size < kVersionOffset) return kLengthsCutOff;
  const uint64_t length1 = ReadU32(&file[kLengthsOffset]);
  const uint64_t length2 = ReadU32(&file[kLengthsOffset + 4]);

  if (size < kTableOffset) return kVersionCutOff;
  const uint8_t* version = &file[kVersionOffset];
  const ErrorCode supported =
      CheckModelVersion(ReadU32(version), ReadU32(version + 4), ReadU32(version + 8));
  if (Failed(supported)) return supported;

  if (size < kSectionsOffset) return kTableCutOff;
  if (section1 && !CopySection(file, kSectionsOffset, length1, true, *section1)) {
    return kSection1TooLong;
  }
  const bool substituted = type == ModelFileType::CORE_ML;
  if (section2 && !CopySection(file, kSectionsOffset + length1, length2, substituted, *section2)) {
    return kSection2TooLong;
  }
  return kSuccess;
}

ErrorCode CheckModelVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  const std::vector<std::string> pieces = SplitString(LibraryVersion(), '.');
  std::array<uint32_t, 3> library{};
  if (pieces.size() < library.size()) return kLibraryVersionMalformed;
  for (size_t i = 0; i < library.size(); ++i) {
    library[i] = static_cast<uint32_t>(ParseInt(pieces[i]));
  }
  return library < std::array{major, minor, patch} ? kNeedsNewerLibrary : kSuccess;
}

}  // namespace ns_qim
