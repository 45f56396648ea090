#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tried_paths.h"
#include "network/hnx_network.h"

namespace ns_qim {

constexpr ErrorCode kLoadFailed = Code(0xFF6FFFF6);
constexpr ErrorCode kUnusableOutput = Code(0xFF0AFFBF);
constexpr ErrorCode kFloatsNotFound = Code(0xFF25FFC0);  // GetOutputFloats found no such output.

// A network that the zoo could not make, for the log line that follows its holder's failed load.
struct MissingNetwork {
  std::string model;    // The model id's name.
  std::string backend;  // The text of the flags it was asked for.
  std::string reason;
  TriedPaths tried;
};

// What a method talks to for one model: the networks, the inputs of the next run and the outputs of
// the last successful one. Init may run on a load thread while one other thread uses the rest.
class NetWrapper {
 public:
  // Either network may be null. The gpu network is preferred once it is ready.
  NetWrapper(MethodFlags flags, std::unique_ptr<HNXNetwork> cpu, std::unique_ptr<HNXNetwork> gpu);

  void SetMeanStd(const float mean[3], const float std[3]);
  // What Init says when it finds no network at all.
  void NoteMissing(MissingNetwork network) { missing = std::move(network); }

  // Loads the networks and logs the outcome. Call it once.
  ErrorCode Init() noexcept;
  bool IsReady() const;
  // Whether Run would answer kStillLoading. Once false, it stays false.
  bool IsLoading() const;

  // An input stays set until it is set again.
  ErrorCode SetInputImage(std::string_view name, VideoFrame* frame);
  ErrorCode SetInputTensor(std::string_view name, TensorDesc tensor);
  ErrorCode Run();

  // Bytes are scaled to 0..1.
  ErrorCode GetOutputFloats(std::string_view name, std::vector<float>& out) const;
  // The record points into the network and is valid until its next successful run.
  ErrorCode GetOutputTensor(std::string_view name, TensorDesc* out) const;
  // Skips a destination that does not match, so that a host may leave side outputs unbound.
  ErrorCode CopyOutputTensor(std::string_view name, TensorDesc* dst) const;
  // The element count of an output as the primary network's model describes it, known while it
  // loads; none when unknown.
  std::optional<uint32_t> DescribedCount(const std::string& name) const {
    return cpuNetwork ? cpuNetwork->DescribedCount(name) : std::nullopt;
  }
  // Fails wherever CopyOutputTensor would fail or find that the destination does not match.
  ErrorCode CheckOutputFits(std::string_view name, const TensorDesc& dst) const;

#if defined(__aarch64__)
  void RunSecondaryWithTensors(const TensorMap& runInputs, const TensorMap& runOutputs);
#endif

 private:
  ErrorCode InitNetwork(HNXNetwork& network, const char* resultKey);
  void TakeOutputs(const TensorMap& produced);
  ErrorCode GetFilledOutput(std::string_view name, TensorDesc* out) const;

  [[maybe_unused]] MethodFlags flags;  // Read in the arm64 build only.
  std::unique_ptr<HNXNetwork> cpuNetwork;
  std::unique_ptr<HNXNetwork> gpuNetwork;
  TensorMap inputs;
  TensorMap outputs;
  int32_t lastBackend = -1;  // 0 cpu, 1 gpu, -1 no successful run. Kept for inspection only.
  std::atomic<NetworkState> state{NetworkState::NOT_LOADED};
  std::optional<MissingNetwork> missing;
};

#if defined(__aarch64__)
void RunNetworkWithTensors(HNXNetwork& network, const TensorMap& inputs, const TensorMap& outputs);
#endif

}  // namespace ns_qim
