#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/tensor.h"
#include "base/tried_paths.h"
#include "network/input_conversion.h"

namespace ns_qim {

enum class NetworkState : uint32_t { BUSY = 0, READY = 1, NOT_LOADED = 2, FAILED = 3 };

struct TensorList {
  std::vector<TensorDesc> tensors;
  std::vector<int64_t> reserved;  // One 0 per tensor.
};
using TensorListMap = std::map<std::string, TensorList>;

// What each backend answers, in codes of its own, when Init or Run cannot go ahead.
struct StateCodes {
  ErrorCode initWithoutSession;
  ErrorCode initWhileBusy;
  ErrorCode initAfterFailure;
  ErrorCode runWithoutSession;
  ErrorCode runWhileBusy;
  ErrorCode runAfterFailure;
};

// One model on one backend: loaded once, possibly on a load thread, then run once a frame by one
// thread at a time. The state is all that the two threads share, and only this class changes it;
// a backend supplies its load and its run.
//
//   state       Init                            Run
//   NOT_LOADED  load: READY, or FAILED          kStillLoading
//   READY       kSuccess, nothing reloaded      BUSY while it runs, then READY or (final) FAILED
//   BUSY        initWhileBusy                   runWhileBusy
//   FAILED      initAfterFailure, for good      runAfterFailure
//
// A load does not mark BUSY, so that a run during it answers kStillLoading.
class HNXNetwork {
 public:
  virtual ~HNXNetwork() = default;

  // Virtual only so that test doubles can script their own; backends supply Load instead.
  virtual ErrorCode Init();
  // Leaves its results in `outputs`. Virtual for the same reason; backends supply Execute.
  virtual ErrorCode Run(const TensorMap& callerInputs);
  // Kept for the interface's sake: no backend implements it.
  virtual void RunWithTensors(const TensorMap& /*callerInputs*/, TensorListMap& /*results*/) {}
  virtual bool IsReady() const { return state == NetworkState::READY; }
  // Fills each buffer of `inputs` from the caller's tensor or image of the same name.
  virtual ErrorCode SetInputs(const TensorMap& callerInputs);

  // An output's element count as the model describes it, which some backends know before they
  // have loaded; none when unknown.
  virtual std::optional<uint32_t> DescribedCount(const std::string& /*output*/) const {
    return std::nullopt;
  }

  // The per-channel normalisation that SetInputs applies to colour images.
  void SetMeanStd(const float newMean[3], const float newStd[3]);

  // Both point into the backend's own buffers. Outputs are overwritten but never removed.
  TensorMap inputs;
  TensorMap outputs;
  // The picture sizes of the inputs, where the backend knows them; a frame's region must match.
  std::map<std::string, FrameSize, std::less<>> frameSizes;
  std::atomic<NetworkState> state{NetworkState::NOT_LOADED};
  // For log lines.
  std::string modelName;
  std::string backendName;
  std::string errorText;
  // Where a failed load looked and what was wrong there; backends fill it as they fail.
  TriedPaths tried;

 protected:
  // A final failure leaves the network FAILED; any other leaves it READY for the next run.
  struct RunResult {
    ErrorCode code = kSuccess;
    bool final = false;
  };

  explicit HNXNetwork(const StateCodes& codes) : codes(codes) {}
  // For test doubles that replace both Init and Run, and so answer none of these codes.
  HNXNetwork() = default;

  // Checked before the state, by Init and Run alike.
  virtual bool HasSession() const { return true; }
  // The state is NOT_LOADED while it runs. Any code but kSuccess fails the load for good, and so
  // does an exception, which passes on to the caller of Init. By default there is nothing to load.
  virtual ErrorCode Load() { return kSuccess; }
  // The state is BUSY while it runs. An exception passes on to the caller of Run and leaves the
  // network READY. By default a run only takes the inputs.
  virtual RunResult Execute(const TensorMap& callerInputs) { return {SetInputs(callerInputs)}; }

 private:
  const StateCodes codes{};
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> std{1, 1, 1};
};

}  // namespace ns_qim
