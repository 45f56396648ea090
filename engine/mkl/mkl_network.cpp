#include "engine/mkl/mkl_network.h"

#include <stdexcept>
#include <utility>

#include "dnnl/load_turn.h"
#include "dnnl/primitive_context.h"
#include "engine/mkl/mkl_context.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInitHasNoContext = Code(0xFC48FFDE);
constexpr ErrorCode kInitLibraryError = Code(0xFC30FF00);
constexpr ErrorCode kInitRuntimeError = Code(0xFC2AFF00);
constexpr ErrorCode kInitOtherError = Code(0xFC24FF00);
constexpr ErrorCode kInitWhileBusy = Code(0xFC1AFF00);
constexpr ErrorCode kInitAfterFailure = Code(0xFC15FF00);
constexpr ErrorCode kRunLibraryError = Code(0xFBEAFF00);
constexpr ErrorCode kRunRuntimeError = Code(0xFBE4FF00);
constexpr ErrorCode kRunOtherError = Code(0xFBDFFF00);
constexpr ErrorCode kRunWhileBusy = Code(0xFBD4FF00);
constexpr ErrorCode kRunAfterFailure = Code(0xFBCFFF00);

}  // namespace

MKLNetwork::MKLNetwork(CpuModelInfo modelInfo)
    : QVNetwork(std::move(modelInfo)), context(std::make_unique<MKLContext>()) {}

MKLNetwork::~MKLNetwork() = default;

ErrorCode MKLNetwork::Init() {
  if (!context) return kInitHasNoContext;
  const NetworkState found = state;
  if (found == NetworkState::BUSY) return kInitWhileBusy;
  if (found == NetworkState::READY) return kSuccess;
  if (found != NetworkState::NOT_LOADED) return kInitAfterFailure;

  try {
    Load();
  } catch (const dnnl::error& error) {
    Fail(kInitLibraryError);  // Before the text, whose allocation may throw.
    errorText = error.what();
    return kInitLibraryError;
  } catch (const std::runtime_error&) {
    return Fail(kInitRuntimeError);
  } catch (...) {
    return Fail(kInitOtherError);
  }
  state = NetworkState::READY;
  return kSuccess;
}

void MKLNetwork::Load() {
  const SingleThreadScope singleThread;
  const LoadTurn turn;
  context->Init();
  Build();
  LoadWeights();
  context->AllocateBuffers();
  context->RunWeightsNet();
  params.clear();  // The primitives have their own, converted copies now.
}

ErrorCode MKLNetwork::Run(const TensorMap& callerInputs) {
  NetworkState found = NetworkState::READY;
  if (!state.compare_exchange_strong(found, NetworkState::BUSY)) {
    if (found == NetworkState::BUSY) return kRunWhileBusy;
    return found == NetworkState::NOT_LOADED ? kStillLoading : kRunAfterFailure;
  }

  try {
    const ErrorCode result = SetInputs(callerInputs);
    if (!Failed(result)) {
      const SingleThreadScope singleThread;
      context->RunForwardNet();
    }
    state = NetworkState::READY;
    return result;
  } catch (const dnnl::error&) {
    return Fail(kRunLibraryError);
  } catch (const std::runtime_error&) {
    return Fail(kRunRuntimeError);
  } catch (...) {
    return Fail(kRunOtherError);
  }
}

ErrorCode MKLNetwork::Fail(ErrorCode code) {
  state = NetworkState::FAILED;
  return code;
}

ErrorCode MKLNetwork::AddInput(const InputLayer* layer) {
  const MKLBlob blob =
      context->CreateOutput(layer->name, PlainDesc(layer->outShape, layer->layout));
  context->Expose(blob, inputs[layer->name]);
  return kSuccess;
}

ErrorCode MKLNetwork::AddOutput(const OutputLayer* layer) {
  const MKLBlob source = context->Find(layer->input);
  const MKLBlob blob = context->ConnectInput(source, PlainDesc(layer->outShape, layer->layout));
  context->Expose(blob, outputs[layer->name]);
  // An output takes no name away from a layer: a later output may still have to read that layer.
  context->blobs.emplace(layer->name == layer->input ? layer->name + "_" : layer->name, blob);
  return kSuccess;
}

}  // namespace ns_qim
