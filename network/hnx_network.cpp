#include "network/hnx_network.h"

#include <algorithm>

#include "network/input_conversion.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInputHasNoBuffer = Code(0xFFD8FFBF);
constexpr ErrorCode kInputNotGiven = Code(0xFFD1FFBF);

}  // namespace

ErrorCode HNXNetwork::SetInputs(const TensorMap& callerInputs) {
  for (const auto& [name, own] : inputs) {
    if (!own.data) return kInputHasNoBuffer;
    const auto given = callerInputs.find(name);
    if (given == callerInputs.end()) return kInputNotGiven;
    if (const ErrorCode result = ConvertInput(given->second, own, mean, std)) return result;
  }
  return kSuccess;
}

void HNXNetwork::SetMeanStd(const float newMean[3], const float newStd[3]) {
  std::copy_n(newMean, 3, mean.begin());
  std::copy_n(newStd, 3, std.begin());
}

}  // namespace ns_qim
