#include "engine/mkl/mkl_network.h"

#include <stdexcept>
#include <utility>

#include "dnnl/load_turn.h"
#include "dnnl/primitive_context.h"
#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"

namespace ns_qim {
namespace {

// The codes of a load or a run that meets an exception of one of three kinds.
struct FaultCodes {
  ErrorCode library;
  ErrorCode runtime;
  ErrorCode other;
};
// The refusals of the engine's own checks bring their codes along, and these are the same.
constexpr FaultCodes kLoadFaults{Code(0xFC30FF00), kLayerRefused, kOptionRefused};
constexpr FaultCodes kRunFaults{Code(0xFBEAFF00), Code(0xFBE4FF00), Code(0xFBDFFF00)};

constexpr ErrorCode kRunAfterFailure = Code(0xFBCFFF00);
// The context is made with the network and never dropped: a run without one would answer as a run
// after a failure.
constexpr StateCodes kStateCodes{.initWithoutSession = Code(0xFC48FFDE),
                                 .initWhileBusy = Code(0xFC1AFF00),
                                 .initAfterFailure = Code(0xFC15FF00),
                                 .runWithoutSession = kRunAfterFailure,
                                 .runWhileBusy = Code(0xFBD4FF00),
                                 .runAfterFailure = kRunAfterFailure};

}  // namespace

MKLNetwork::MKLNetwork(CpuModelInfo modelInfo)
    : QVNetwork(std::move(modelInfo), kStateCodes), context(std::make_unique<MKLContext>()) {}

MKLNetwork::~MKLNetwork() = default;

// The one place where the engine's exceptions become codes. Shared oneDNN helpers and the standard
// library throw their own kinds, which keep the codes of their kind.
ErrorCode MKLNetwork::Load() {
  try {
    LoadGraph();
  } catch (const EngineRefusal& refusal) {
    return refusal.code();
  } catch (const dnnl::error& error) {
    errorText = error.what();
    return kLoadFaults.library;
  } catch (const std::runtime_error&) {
    return kLoadFaults.runtime;
  } catch (...) {
    return kLoadFaults.other;
  }
  return kSuccess;
}

void MKLNetwork::LoadGraph() {
  const SingleThreadScope singleThread;
  const LoadTurn turn;
  context->Init();
  Build();
  LoadWeights();
  context->AllocateBuffers();
  context->RunWeightsNet();
  params.clear();  // The primitives have their own, converted copies now.
}

HNXNetwork::RunResult MKLNetwork::Execute(const TensorMap& callerInputs) {
  try {
    const ErrorCode result = SetInputs(callerInputs);
    if (!Failed(result)) {
      const SingleThreadScope singleThread;
      context->RunForwardNet();
    }
    return {result};
  } catch (const dnnl::error&) {
    return {kRunFaults.library, true};
  } catch (const std::runtime_error&) {
    return {kRunFaults.runtime, true};
  } catch (...) {
    return {kRunFaults.other, true};
  }
}

ErrorCode MKLNetwork::AddInput(const InputLayer* layer) {
  const MKLBlob blob =
      context->CreateOutput(layer->name, PlainDesc(layer->outShape, layer->layout));
  context->Expose(blob, inputs[layer->name]);
  // The engine's shapes are N, C, H, W in either layout.
  if (layer->outShape.size() == 4) {
    frameSizes[layer->name] = {static_cast<int32_t>(layer->outShape[3]),
                               static_cast<int32_t>(layer->outShape[2])};
  }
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
