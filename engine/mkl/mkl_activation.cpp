/*
 * Turns activation, clip and softmax layers into steps of the context. Each method finds the
 * source blob by name, registers a result under the layer's name and appends the work that fills
 * it at run time. A clip has no step of its own: it becomes a ReLU6 activation and goes through
 * AddActivation.
 */
#include <cmath>

#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {

void MKLNetwork::AddActivation(const Layer* layer) {
  const auto& activation = static_cast<const ActivationLayer&>(*layer);
  const MKLBlob source = context->Find(layer->input);
  float alpha = activation.alpha;
  const float beta = activation.beta;
  // Receives alpha by address and may change it, so what follows uses the local value rather than
  // the layer's.
  const auto algorithm = MKLContext::EltwiseAlgorithm(activation.activationType, &alpha);
  // In place, source and result share one buffer, and the step overwrites the source's values.
  const MKLBlob result = activation.inPlace ? source : context->CreateBlob(source.desc);
  context->blobs[layer->name] = result;

  if (activation.activationType == ACTIVATION_Linear && SuitsPlainLoop(source.desc)) {
    const int64_t count = DimsElementCount(source.desc.dims());
    // Captures the buffers, not their data pointers: these have no address until the whole graph
    // is built.
    context->AppendStep({source, result}, [=, from = source.buffer, to = result.buffer] {
      for (int64_t i = 0; i < count; ++i) to->data[i] = alpha * from->data[i] + beta;
    });
    return;
  }
  const dnnl::eltwise_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, algorithm, source.desc, alpha, beta},
      MKLContext::Attributes(), context->Engine());
  context->AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, result}});
}

void MKLNetwork::AddClip(const Layer* layer) {
  constexpr float kTolerance = 0.0001F;
  const auto& clip = static_cast<const ClipLayer&>(*layer);
  context->Find(clip.input);
  // Bounds within the tolerance count as exact: a maximum of 6.00005 runs as 6.
  const bool isRelu6 = std::abs(clip.min) < kTolerance && std::abs(clip.max - 6) < kTolerance;
  if (!isRelu6) throw EngineRefusal(kLayerRefused, "a clip other than 0 to 6");

  // The substitute layer is owned by `backendLayers`, so it outlives this call.
  backendLayers.push_back(std::make_unique<ActivationLayer>(
      clip.name, clip.input, clip.inShape,
      ActivationParams{.activationType = ACTIVATION_ReLU6, .inPlace = clip.inPlace}));
  AddActivation(backendLayers.back().get());
}

void MKLNetwork::AddSoftmax(const Layer* layer) {
  const auto& softmax = static_cast<const SoftmaxLayer&>(*layer);
  const MKLBlob input = context->Find(softmax.input);
  // The softmax is described over the declared shape in plain NCHW order, and ConnectInput below
  // supplies the source in that layout.
  const Desc desc = PlainDesc(softmax.inShape, LAYOUT_NCHW);
  RequireShape(softmax.axis < softmax.inShape.size(), "a softmax has no such axis");

  const dnnl::softmax_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, desc, static_cast<int>(softmax.axis)},
      MKLContext::Attributes(), context->Engine());
  const MKLBlob source = context->ConnectInput(input, desc);
  const MKLBlob result = context->CreateOutput(softmax.name, descriptor.dst_desc());
  context->AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, result}});
}

}  // namespace ns_qim
