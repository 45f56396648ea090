#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace ns_qim {

// XCLBIN, XMODEL and DLL are kept for the file formats' sake: no backend reads them.
enum class ModelFileType : uint32_t {
  IR_XML = 0,
  CORE_ML = 1,
  XCLBIN = 2,
  XMODEL = 3,
  DLL = 4,
  GRAPH_YAML = 5,
};

inline constexpr std::string_view kCompiledModelExtension = ".mlmodelc";

struct ModelFileTraits {
  std::string_view extension;
  std::string_view magic;  // Empty when files of the type are not containers.
};

// In the order of ModelFileType.
inline constexpr ModelFileTraits kModelFileTraits[] = {
    {".bin", "OVMODEL"}, {kCompiledModelExtension, "MLMODEL"},
    {".xclbin", ""},     {".xmodel", "AXMODEL"},
    {".dll", ""},        {".bin", "QVMODEL"},
};

// Null for a value that names no type.
constexpr const ModelFileTraits* TraitsOf(ModelFileType type) {
  const auto index = static_cast<uint32_t>(type);
  return index < std::size(kModelFileTraits) ? &kModelFileTraits[index] : nullptr;
}

}  // namespace ns_qim
