#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/tensor.h"

namespace ns_qim {

enum class NetworkState : uint32_t { BUSY = 0, READY = 1, NOT_LOADED = 2, FAILED = 3 };

struct TensorList {
  std::vector<TensorDesc> tensors;
  std::vector<int64_t> reserved;  // One 0 per tensor.
};
using TensorListMap = std::map<std::string, TensorList>;

// One model on one backend: loaded once, possibly on a load thread, then run once a frame by one
// thread at a time. The state is all that the two threads share.
class HNXNetwork {
 public:
  virtual ~HNXNetwork() = default;

  // Leaves the state READY or, for good, FAILED.
  virtual ErrorCode Init() = 0;
  // Leaves its results in `outputs`. Returns kStillLoading until Init has ended.
  virtual ErrorCode Run(const TensorMap& callerInputs) = 0;
  // Kept for the interface's sake: no backend implements it.
  virtual void RunWithTensors(const TensorMap& /*callerInputs*/, TensorListMap& /*results*/) {}
  virtual bool IsReady() const { return state == NetworkState::READY; }
  // Fills each buffer of `inputs` from the caller's tensor or image of the same name.
  virtual ErrorCode SetInputs(const TensorMap& callerInputs);

  // The per-channel normalisation that SetInputs applies to colour images.
  void SetMeanStd(const float newMean[3], const float newStd[3]);

  // Both point into the backend's own buffers. Outputs are overwritten but never removed.
  TensorMap inputs;
  TensorMap outputs;
  std::atomic<NetworkState> state{NetworkState::NOT_LOADED};
  // For log lines.
  std::string modelName;
  std::string backendName;
  std::string errorText;

 private:
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> std{1, 1, 1};
};

}  // namespace ns_qim
