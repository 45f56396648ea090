/*
 * Adds LSTM layers and the memory blobs that carry their state from one run to the next. AddRNN
 * checks the type and the final state, then takes one of two paths: a step of the engine's own for
 * narrow layers, or the library's LSTM primitive. Both read the same weights in the same order and
 * write the new state straight into the blob of the final state. That blob is looked up by name,
 * so the layer that makes it has to be added before the LSTM.
 */
#include "engine/engine_refusal.h"
#include "engine/mkl/lstm_step.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {
namespace {

constexpr int64_t kGates = 4;  // Input, forget, candidate, output.

// The library takes the hidden and the cell state of a blob {L, 1, 2, 1, H} as two tensors.
struct State {
  explicit State(const MKLBlob& stacked) {
    const Dims dims = stacked.desc.dims();
    const int64_t width = dims[4];
    // Strides let both halves stay in place in the stacked blob. With 2 layers of width 3, the
    // hidden states lie at floats 0 and 6 and the cell states at 3 and 9: a layer is 2 * 3 = 6
    // floats from the next.
    const Desc half({dims[0], 1, 1, width}, dnnl::memory::data_type::f32,
                    Dims{2 * width, 2 * width, width, 1});
    hidden = {half, stacked.buffer};
    // The cell half has the same strides and starts one width further on.
    cell = {half, stacked.buffer, width};
  }

  MKLBlob hidden;
  MKLBlob cell;
};

// The address of a blob's first float once the buffers are placed.
float* Floats(const MKLBlob& blob) { return blob.buffer->data + blob.start; }

}  // namespace

// The blob is persistent because its contents have to outlast a run, unlike a layer's ordinary
// result.
void MKLNetwork::AddMemory(const Layer* layer) {
  const auto& memory = static_cast<const MemoryLayer&>(*layer);
  const Desc desc = PlainDesc(memory.outShape, memory.layout);
  context->blobs[memory.name] = context->CreatePersistentBlob(desc);
}

void MKLNetwork::AddRNN(const Layer* layer) {
  const auto& rnn = static_cast<const RNNLayer&>(*layer);
  const MKLBlob input = context->Find(rnn.input);
  const MKLBlob stateIn = context->Find(rnn.stateIn);
  const MKLBlob stateOut = context->Find(rnn.stateOut);
  if (rnn.rnnType != RNNParams::kLstm) {
    throw EngineRefusal(kLayerRefused, "RNN type not supported");
  }

  const int64_t layers = rnn.layers;
  const int64_t width = rnn.hiddenSize;
  // The dimensions are layer, direction, input, gate and unit. Each layer has the same input size
  // here, and there is a single direction.
  const Dims layerWeights{layers, 1, rnn.inputSize, kGates, width};
  const Dims stateWeights{layers, 1, width, kGates, width};
  const Dims bias{layers, 1, kGates, width};
  const Desc stateDesc = RowMajorDesc({layers, 1, 2, 1, width});
  // The final state is written in place, so its layout has to match exactly. The initial state is
  // connected through ConnectInput below and may differ.
  if (stateOut.desc != stateDesc) throw EngineRefusal(kLayerRefused, "wrong final state shape");

  const MKLBlob source =
      context->ConnectInput(input, RowMajorDesc({1, 1, rnn.inputSize}), stateOut);
  const MKLBlob stateBefore = context->ConnectInput(stateIn, stateDesc, stateOut);
  const State before(stateBefore);
  const State after(stateOut);
  const MKLBlob result = context->CreateOutput(rnn.name, RowMajorDesc({1, 1, width}));

  // A second layer reads the `width` outputs of the first, so with several layers the input has to
  // be as wide, or one shape of layer weights would not fit them all.
  if (width <= kMaxOwnLstmUnits && (layers == 1 || rnn.inputSize == width)) {
    // A braced list is evaluated from left to right, which makes the tensors leave `params` in
    // order: layer weights, state weights, bias. As arguments of an ordinary function call they
    // would have no fixed order.
    const MKLBlob weights[] = {
        context->CreateWeights(layerWeights, RowMajorDesc(layerWeights), params),
        context->CreateWeights(stateWeights, RowMajorDesc(stateWeights), params),
        context->CreateWeights(bias, RowMajorDesc(bias), params)};
    // Working space for one float per gate and unit, so a width of 32 takes 128 floats.
    const MKLBlob gates = context->CreateBlob(RowMajorDesc({kGates * width}));
    const LstmShape shape{.layers = layers, .inputs = rnn.inputSize, .hidden = width};
    // The blobs are captured by value, and Floats is called inside the step, because their
    // addresses are not known while the graph is being built.
    context->AppendStep(
        {source, stateBefore, stateOut, result, gates, weights[0], weights[1], weights[2]},
        [=, step = LstmStep()] {
          step(shape, {.input = Floats(source),
                       .layerWeights = Floats(weights[0]),
                       .stateWeights = Floats(weights[1]),
                       .bias = Floats(weights[2]),
                       .stateIn = Floats(stateBefore),
                       .stateOut = Floats(stateOut),
                       .output = Floats(result),
                       .gates = Floats(gates)});
        });
    return;
  }
  // The layouts are all given and none is left to the library, so that it works on the two halves
  // of the stacked state where they lie.
  const dnnl::lstm_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, dnnl::rnn_direction::unidirectional_left2right,
       source.desc, before.hidden.desc, before.cell.desc, RowMajorDesc(layerWeights),
       RowMajorDesc(stateWeights), RowMajorDesc(bias), result.desc, after.hidden.desc,
       after.cell.desc},
      MKLContext::Attributes(), context->Engine());
  // This braced list, too, is evaluated in order, so the three CreateWeights calls have to keep
  // their sequence.
  context->AppendPrimitive(
      descriptor, {{DNNL_ARG_SRC_LAYER, source},
                   {DNNL_ARG_SRC_ITER, before.hidden},
                   {DNNL_ARG_SRC_ITER_C, before.cell},
                   {DNNL_ARG_WEIGHTS_LAYER,
                    context->CreateWeights(layerWeights, descriptor.weights_layer_desc(), params)},
                   {DNNL_ARG_WEIGHTS_ITER,
                    context->CreateWeights(stateWeights, descriptor.weights_iter_desc(), params)},
                   {DNNL_ARG_BIAS, context->CreateWeights(bias, descriptor.bias_desc(), params)},
                   {DNNL_ARG_DST_LAYER, result},
                   {DNNL_ARG_DST_ITER, after.hidden},
                   {DNNL_ARG_DST_ITER_C, after.cell}});
}

}  // namespace ns_qim
