/*
 * Maps a fully connected layer to one inner product primitive, with weights that span the source's
 * channels and, for images, its height and width.
 */
#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {

void MKLNetwork::AddFullyConnected(const Layer* layer) {
  const auto& dense = static_cast<const FullyConnectedLayer&>(*layer);
  const MKLBlob input = context->Find(dense.input);
  if (dense.inShape.size() != 2 && dense.inShape.size() != 4) {
    throw EngineRefusal(kLayerRefused, "source size not supported");
  }
  const Dims in = CheckedDims(dense.inShape);
  const Dims out = CheckedDims(dense.outShape);
  RequireShape(out.size() == 2 && out[0] == in[0], "a fully connected layer must yield {N, O}");
  // The weights take the source's shape with the batch replaced by the outputs: {1, 512, 7, 7} to
  // {1, 1000} gives {1000, 512, 7, 7}.
  Dims weightDims = in;
  weightDims[0] = out[1];
  const Desc biasDesc = dense.hasBias ? RowMajorDesc({out[1]}) : Desc();
  context->AddWork(DimsElementCount(weightDims), in[0]);

  const dnnl::inner_product_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, FloatDesc(in, Format::any),
       FloatDesc(weightDims, Format::any), biasDesc, FloatDesc(out, Format::any)},
      MKLContext::Attributes(), context->Engine());
  // The arguments are made before the primitive is appended, so a copy of the source runs first. A
  // braced list is evaluated left to right, which puts the weights before the bias in the store.
  context->AppendPrimitive(
      descriptor,
      {{DNNL_ARG_SRC, context->ConnectInput(input, descriptor.src_desc())},
       {DNNL_ARG_WEIGHTS, context->CreateWeights(weightDims, descriptor.weights_desc(), params)},
       {DNNL_ARG_BIAS, context->CreateBias(biasDesc, params)},
       {DNNL_ARG_DST, context->CreateOutput(dense.name, descriptor.dst_desc())}});
}

}  // namespace ns_qim
