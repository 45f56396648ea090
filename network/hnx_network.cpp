/*
 * Guards a backend's load and run with one atomic state, and fills the backend's input buffers
 * from the caller's tensors. Init has to succeed before Run gets past the state check, and Execute
 * can then call SetInputs to convert each input with the stored mean and deviation.
 */
#include "network/hnx_network.h"

#include <algorithm>

#include "network/input_conversion.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInputHasNoBuffer = Code(0xFFD8FFBF);
constexpr ErrorCode kInputNotGiven = Code(0xFFD1FFBF);

}  // namespace

ErrorCode HNXNetwork::Init() {
  if (!HasSession()) return codes.initWithoutSession;
  switch (state.load()) {
    case NetworkState::NOT_LOADED:
      break;
    case NetworkState::READY:
      return kSuccess;
    case NetworkState::BUSY:
      return codes.initWhileBusy;
    default:
      return codes.initAfterFailure;
  }

  ErrorCode result = kSuccess;
  try {
    result = Load();
  } catch (...) {
    state = NetworkState::FAILED;
    throw;
  }
  // Published after everything that the load made, for the thread that runs.
  state = result == kSuccess ? NetworkState::READY : NetworkState::FAILED;
  return result;
}

ErrorCode HNXNetwork::Run(const TensorMap& callerInputs) {
  if (!HasSession()) return codes.runWithoutSession;
  NetworkState found = NetworkState::READY;
  // Checks for READY and claims the network in one atomic step, so two runs cannot both get in. On
  // failure `found` receives the actual state, which selects the answer below.
  if (!state.compare_exchange_strong(found, NetworkState::BUSY)) {
    if (found == NetworkState::NOT_LOADED) return kStillLoading;
    return found == NetworkState::BUSY ? codes.runWhileBusy : codes.runAfterFailure;
  }

  RunResult result;
  try {
    result = Execute(callerInputs);
  } catch (...) {
    state = NetworkState::READY;
    throw;
  }
  state = result.final ? NetworkState::FAILED : NetworkState::READY;
  return result.code;
}

ErrorCode HNXNetwork::SetInputs(const TensorMap& callerInputs) {
  // Goes by the network's own inputs, so extra names from the caller are ignored. The first error
  // stops the loop, with the buffers before it already overwritten.
  for (const auto& [name, own] : inputs) {
    if (!own.data) return kInputHasNoBuffer;
    const auto given = callerInputs.find(name);
    if (given == callerInputs.end()) return kInputNotGiven;
    const auto size = frameSizes.find(name);
    const std::optional<FrameSize> known =
        size == frameSizes.end() ? std::nullopt : std::optional(size->second);
    if (const ErrorCode result = ConvertInput(given->second, own, mean, std, known)) return result;
  }
  return kSuccess;
}

void HNXNetwork::SetMeanStd(const float newMean[3], const float newStd[3]) {
  std::copy_n(newMean, 3, mean.begin());
  std::copy_n(newStd, 3, std.begin());
}

}  // namespace ns_qim
