/*
 * Walks a layer graph and hands each input, layer and output to a virtual operation that a backend
 * overrides, then fills the parameters that those operations have requested. Build has to come
 * before LoadWeights, because the sizes of the tensors in the store decide how the weights are
 * read. The weights are either plain floats laid end to end or halves spread over the layers'
 * chunks with filler between them. The operations defined here stand for what a backend does not
 * build: those for layers throw, those for inputs and outputs return a code.
 */
#include "engine/qv_network.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/engine_refusal.h"
#include "graph/net_descriptor.h"
#include "platform/half_float.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInputsNotImplemented = Code(0xFFD7FFFF);
constexpr ErrorCode kOutputsNotImplemented = Code(0xFFD6FFFF);

using Bytes = std::span<const uint8_t>;

[[noreturn]] void NotImplemented() {
  throw EngineRefusal(kLayerRefused, "a kind of layer that is not built");
}

[[noreturn]] void SizeMismatch() {
  throw EngineRefusal(kOptionRefused, "the weights do not fit the parameters");
}

// The caller has checked that the blob holds exactly the floats of all tensors, so no length is
// tested here. Copying bytes also spares the blob any need to be aligned for floats.
void ReadFloats(Bytes blob, ParameterStore& params) {
  for (std::vector<float>& tensor : params) {
    const size_t bytes = tensor.size() * sizeof(float);
    std::copy_n(blob.data(), bytes, reinterpret_cast<uint8_t*>(tensor.data()));
    blob = blob.subspan(bytes);
  }
}

// The values of all chunks without their filler, which must come to `total` halves.
std::vector<uint16_t> CollectHalves(Bytes blob, const NetDescriptor& graph, size_t total) {
  std::vector<uint16_t> halves;
  for (const auto& layer : graph.layers) {
    for (const WeightChunk& chunk : layer->weightChunks) {
      // Negative sizes have to go first, as the conversion to size_t below would turn them into
      // huge counts.
      if (chunk.byte_size_in_bin < 0 || chunk.byte_size_valid < 0) SizeMismatch();
      const size_t count = chunk.byte_size_valid / 2;
      // The step is rounded down to whole halves. A chunk with 50 valid bytes of 64 gives 25
      // values and moves on by 64, and one of 7 bytes gives 3 values and moves on by 6.
      const size_t advance = chunk.byte_size_in_bin & ~1;
      // Both the values and the step must lie in what is left of the blob. The second test bounds
      // the vector's growth, since chunks with a step of zero could read the same bytes again and
      // again.
      if (std::max(2 * count, advance) > blob.size() || halves.size() + count > total) {
        SizeMismatch();
      }
      // Halves are stored low byte first whatever the machine's own order: the bytes 00 3C make
      // 0x3C00, which is 1.0.
      for (size_t i = 0; i < count; ++i) halves.push_back(blob[2 * i] | blob[2 * i + 1] << 8);
      blob = blob.subspan(advance);
    }
  }
  // Too few values are refused as well, because WidenHalves takes one for every parameter without
  // looking for the end.
  if (halves.size() != total) SizeMismatch();
  return halves;
}

void WidenHalves(const std::vector<uint16_t>& halves, ParameterStore& params) {
  // One iterator runs on through all tensors, so the halves are dealt out in the order of the
  // store.
  auto half = halves.begin();
  for (std::vector<float>& tensor : params) {
    for (float& value : tensor) value = HalfToFloat(*half++);
  }
}

}  // namespace

QVNetwork::QVNetwork(CpuModelInfo modelInfo, const StateCodes& codes)
    : HNXNetwork(codes), modelInfo(std::move(modelInfo)) {}

void QVNetwork::Build() {
  const NetDescriptor& graph = *modelInfo.graph;
  for (const auto& input : graph.inputs) AddInput(input.get());
  // Layers are added in the order of the graph's list, which is thus the order in which a backend
  // appends its steps.
  for (const auto& layer : graph.layers) AddLayer(layer.get());
  for (const auto& output : graph.outputs) AddOutput(output.get());
}

void QVNetwork::AddLayer(const Layer* layer) {
  switch (layer->type) {
    case LAYER_Activation:
      return AddActivation(layer);
    case LAYER_Cast:
      return AddCast(layer);
    case LAYER_Clip:
      return AddClip(layer);
    case LAYER_Concat:
      return AddConcat(layer);
    case LAYER_Conv2d:
      return AddConv2d(layer);
    case LAYER_Deconv2d:
      return AddDeconv2d(layer);
    case LAYER_DepthToSpace:
    // This kind is built by the same operation as the one above.
    case LAYER_Reserved14:
      return AddDepthToSpace(layer);
    case LAYER_FullyConnected:
      return AddFullyConnected(layer);
    case LAYER_Memory:
      return AddMemory(layer);
    case LAYER_Mul:
      return AddMul(layer);
    case LAYER_Padding:
      return AddPadding(layer);
    case LAYER_Pooling:
      return AddPooling(layer);
    case LAYER_Reorder:
      return AddReorder(layer);
    case LAYER_Resample:
      return AddResample(layer);
    case LAYER_Reshape:
      return AddReshape(layer);
    case LAYER_RNN:
      return AddRNN(layer);
    case LAYER_Softmax:
      return AddSoftmax(layer);
    case LAYER_Reserved21:
      return AddReserved21(layer);
    case LAYER_Sum:
      return AddSum(layer);
    case LAYER_View:
      return AddView(layer);
    default:
      // A kind without a case adds nothing and raises no error, unlike one whose operation is not
      // overridden, which throws.
      return;
  }
}

void QVNetwork::LoadWeights() {
  const TensorDesc& weights = modelInfo.weights;
  // Without weights the parameters keep the zeros with which the backend appended them.
  if (!weights.data) return;
  const Bytes blob(static_cast<const uint8_t*>(weights.data),
                   weights.count * ElementSize(weights.type));
  size_t total = 0;
  for (const std::vector<float>& tensor : params) total += tensor.size();

  // For 1000 parameters, 4000 bytes are taken as floats. The type has to be asked too, as 2000
  // bytes of halves with 2000 of filler have that same size.
  if (weights.type != TensorType::F16 && blob.size() == total * sizeof(float)) {
    ReadFloats(blob, params);
  } else {
    // All halves are collected and counted before the first is widened, so a refusal leaves the
    // parameters as they were.
    WidenHalves(CollectHalves(blob, *modelInfo.graph, total), params);
  }
}

ErrorCode QVNetwork::AddInput(const InputLayer*) { return kInputsNotImplemented; }
ErrorCode QVNetwork::AddOutput(const OutputLayer*) { return kOutputsNotImplemented; }

// A backend that lacks one of these operations fails at the first layer of that kind, and the
// exception ends Build there.
void QVNetwork::AddActivation(const Layer*) { NotImplemented(); }
void QVNetwork::AddCast(const Layer*) { NotImplemented(); }
void QVNetwork::AddClip(const Layer*) { NotImplemented(); }
void QVNetwork::AddConcat(const Layer*) { NotImplemented(); }
void QVNetwork::AddConv2d(const Layer*) { NotImplemented(); }
void QVNetwork::AddDeconv2d(const Layer*) { NotImplemented(); }
void QVNetwork::AddFullyConnected(const Layer*) { NotImplemented(); }
void QVNetwork::AddMemory(const Layer*) { NotImplemented(); }
void QVNetwork::AddMul(const Layer*) { NotImplemented(); }
void QVNetwork::AddPadding(const Layer*) { NotImplemented(); }
void QVNetwork::AddDepthToSpace(const Layer*) { NotImplemented(); }
void QVNetwork::AddPooling(const Layer*) { NotImplemented(); }
void QVNetwork::AddReorder(const Layer*) { NotImplemented(); }
void QVNetwork::AddResample(const Layer*) { NotImplemented(); }
void QVNetwork::AddReshape(const Layer*) { NotImplemented(); }
void QVNetwork::AddRNN(const Layer*) { NotImplemented(); }
void QVNetwork::AddSoftmax(const Layer*) { NotImplemented(); }
void QVNetwork::AddReserved21(const Layer*) { NotImplemented(); }
void QVNetwork::AddSum(const Layer*) { NotImplemented(); }
void QVNetwork::AddView(const Layer*) { NotImplemented(); }

}  // namespace ns_qim
