/*
 * Holds the cpu and gpu networks of one model behind a single set of inputs and outputs. Init
 * loads the cpu network and then the gpu one, and the atomic state tells the running thread when
 * the first is usable. Run picks a network anew each time, hands it the stored inputs and takes
 * over its output records. The output getters work on those records, which are pointers into the
 * network's buffers and not copies of the data.
 */
#include "models/net_wrapper.h"

#include <algorithm>
#include <utility>

#include "base/code_texts.h"
#include "base/guarded.h"
#include "base/log.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoNetwork = Code(0xFFD9FFF6);
constexpr ErrorCode kLoadThrew = Code(0xDFEFFFF6);
constexpr ErrorCode kFloatsHaveNoData = Code(0xFF37FFBF);
constexpr ErrorCode kOutputIsNotFloats = Code(0xDFEEFFBB);
constexpr ErrorCode kOutputNotFound = Code(0xFF18FFC0);

}  // namespace

NetWrapper::NetWrapper(MethodFlags flags, std::unique_ptr<HNXNetwork> cpu,
                       std::unique_ptr<HNXNetwork> gpu)
    : flags(flags), cpuNetwork(std::move(cpu)), gpuNetwork(std::move(gpu)) {}

void NetWrapper::SetMeanStd(const float mean[3], const float std[3]) {
  if (cpuNetwork) cpuNetwork->SetMeanStd(mean, std);
  if (gpuNetwork) gpuNetwork->SetMeanStd(mean, std);
}

// With both networks present the gpu result is the one returned, even if the cpu load succeeded.
// If the cpu network loads and the gpu one fails, the caller gets the gpu error, yet the state
// stays READY and Run goes on with the cpu network.
ErrorCode NetWrapper::Init() noexcept {
  if (!cpuNetwork && !gpuNetwork) {
    state = NetworkState::FAILED;
    LogMessage("ModelName=null(null)&ModelInit=ERROR;-1;cpu gpu both is null");
    if (missing) {
      LogMessage("ModelName=%s(%s)&ModelInitFailure=%s: %s&Tried=%s", missing->model.c_str(),
                 missing->backend.c_str(), CodeWithText(kNoNetwork).c_str(),
                 missing->reason.c_str(), DescribeTried(missing->tried).c_str());
    }
    return kNoNetwork;
  }
  const ErrorCode cpuResult = cpuNetwork ? InitNetwork(*cpuNetwork, "ModelInit") : kSuccess;
  return gpuNetwork ? InitNetwork(*gpuNetwork, "ModelInitRet") : cpuResult;
}

// The state changes before the outcome is logged, so a host that has read the line can rely on it.
ErrorCode NetWrapper::InitNetwork(HNXNetwork& network, const char* resultKey) {
  const char* model = network.modelName.c_str();
  const char* backend = network.backendName.c_str();
  LogMessage("ModelName=%s(%s)&ModelInit=START;0;", model, backend);
  // HNXNetwork::Init passes on whatever its load throws, and an exception that left the noexcept
  // Init above would end the process.
  const ErrorCode result = Guarded(kLoadThrew, [&] { return network.Init(); });
  if (result == kSuccess) {
    state = NetworkState::READY;
    LogMessage("ModelName=%s(%s)&%s=SUC;0;", model, backend, resultKey);
    return result;
  }

  // A cpu failure is not final while a gpu network is still to be loaded: the state stays
  // NOT_LOADED, so Run keeps answering kStillLoading instead of kLoadFailed. A gpu failure does
  // not undo a READY that the cpu network has earned.
  const bool isLast = !gpuNetwork || gpuNetwork.get() == &network;
  if (isLast && state != NetworkState::READY) state = NetworkState::FAILED;
  LogMessage("ModelName=%s(%s)&%s=ERROR;%d;%s", model, backend, resultKey, result,
             network.errorText.c_str());
  LogMessage("ModelName=%s(%s)&ModelInitFailure=%s&Tried=%s", model, backend,
             CodeWithText(result).c_str(), DescribeTried(network.tried).c_str());
  return result;
}

bool NetWrapper::IsReady() const {
  return (cpuNetwork && cpuNetwork->IsReady()) || (gpuNetwork && gpuNetwork->IsReady());
}

// A network turns ready a moment before this holder's own state does; the load is over from then.
bool NetWrapper::IsLoading() const { return state == NetworkState::NOT_LOADED && !IsReady(); }

// The tensor carries the frame's address, so the frame has to stay alive until the runs that use
// it are over. A null frame is accepted here; it is refused when a run converts its inputs.
ErrorCode NetWrapper::SetInputImage(std::string_view name, VideoFrame* frame) {
  return SetInputTensor(name, {TensorType::IMAGE, frame, 1});
}

ErrorCode NetWrapper::SetInputTensor(std::string_view name, TensorDesc tensor) {
  SetTensor(inputs, name, tensor);
  return kSuccess;
}

ErrorCode NetWrapper::Run() {
  if (IsLoading()) return kStillLoading;
  if (state == NetworkState::FAILED) return kLoadFailed;

  // Reset before anything can fail, so that a failed run leaves -1.
  lastBackend = -1;
  // Decided on each run. While the gpu network is still loading, frames go to the cpu network;
  // they move to the gpu once it is ready, and back if a final failure takes it out of READY.
  const bool onGpu = gpuNetwork && gpuNetwork->IsReady();
  HNXNetwork* network = onGpu ? gpuNetwork.get() : cpuNetwork.get();
  if (!network) return kStillLoading;

  const ErrorCode result = network->Run(inputs);
  // The outputs of the last successful run are left as they were.
  if (Failed(result)) return result;
  TakeOutputs(network->outputs);
  lastBackend = onGpu ? 1 : 0;
  return result;
}

// Assigning the map would allocate its longer names anew on every frame.
void NetWrapper::TakeOutputs(const TensorMap& produced) {
  // The two networks may name their outputs differently. After a switch, a name that the new one
  // lacks would otherwise still point into the other network's buffers.
  std::erase_if(outputs, [&](const auto& entry) { return !produced.contains(entry.first); });
  for (const auto& [name, tensor] : produced) SetTensor(outputs, name, tensor);
}

ErrorCode NetWrapper::GetOutputFloats(std::string_view name, std::vector<float>& out) const {
  TensorDesc output{};
  if (GetOutputTensor(name, &output) != kSuccess) return kFloatsNotFound;
  if (!output.data) return kFloatsHaveNoData;

  // A byte of 255 becomes 1.0 and one of 51 becomes 0.2. The vector is resized to the output's
  // element count, so earlier contents do not survive.
  if (output.type == TensorType::U8) {
    const auto* bytes = static_cast<const uint8_t*>(output.data);
    out.resize(output.count);
    std::transform(bytes, bytes + output.count, out.begin(),
                   [](uint8_t byte) { return static_cast<float>(byte) / 255.0f; });
    return kSuccess;
  }
  if (!HoldsFloats(output.type)) return kOutputIsNotFloats;
  const auto* floats = static_cast<const float*>(output.data);
  out.assign(floats, floats + output.count);
  return kSuccess;
}

// Leaves the caller's record untouched when there is no such output.
ErrorCode NetWrapper::GetOutputTensor(std::string_view name, TensorDesc* out) const {
  const auto output = outputs.find(name);
  if (output == outputs.end()) return kOutputNotFound;
  *out = output->second;
  return kSuccess;
}

// The record is already written when kUnusableOutput comes back, so callers have to go by the code
// and not by the record.
ErrorCode NetWrapper::GetFilledOutput(std::string_view name, TensorDesc* out) const {
  if (const ErrorCode result = GetOutputTensor(name, out)) return result;
  return out->count == 0 || !out->data ? kUnusableOutput : kSuccess;
}

ErrorCode NetWrapper::CopyOutputTensor(std::string_view name, TensorDesc* dst) const {
  TensorDesc output{};
  if (const ErrorCode result = GetFilledOutput(name, &output)) return result;
  TensorCopy(&output, dst);
  return kSuccess;
}

// Goes through the same GetFilledOutput as CopyOutputTensor, so both refuse a missing or empty
// output with the same code.
ErrorCode NetWrapper::CheckOutputFits(std::string_view name, const TensorDesc& dst) const {
  TensorDesc output{};
  if (const ErrorCode result = GetFilledOutput(name, &output)) return result;
  return CheckTensorCopy(output, dst);
}

#if defined(__aarch64__)
void NetWrapper::RunSecondaryWithTensors(const TensorMap& runInputs, const TensorMap& runOutputs) {
  if ((flags & BackendFlag::DIRECTML) && gpuNetwork) {
    RunNetworkWithTensors(*gpuNetwork, runInputs, runOutputs);
  }
}

void RunNetworkWithTensors(HNXNetwork& network, const TensorMap& inputs, const TensorMap& outputs) {
  TensorListMap lists;
  // Each output becomes a list of one tensor with its single reserved 0. The lists die with this
  // call, but their records still point to the caller's buffers.
  for (const auto& [name, tensor] : outputs) lists[name] = {{tensor}, {0}};
  network.RunWithTensors(inputs, lists);
}
#endif

}  // namespace ns_qim
