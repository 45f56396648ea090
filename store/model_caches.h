#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ns_qim {

// The bytes that model records point to, keyed by a model's name and a suffix. A ModelZoo keeps
// them for as long as its networks live.
struct ModelCaches {
  std::map<std::string, std::vector<uint8_t>> byteCache;
  std::map<std::string, std::vector<float>> floatCache;
};

inline std::string WeightsKey(const std::string& modelName) { return modelName + "____qv_weight"; }

}  // namespace ns_qim
