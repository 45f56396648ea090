#include <algorithm>
#include <string_view>

#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {
namespace {

// The checked dimensions of a convolution or a deconvolution.
struct Geometry {
  Dims WeightDims() const {
    if (groups == 1) return {out[1], in[1], window.kernel[0], window.kernel[1]};
    return {groups, out[1] / groups, in[1] / groups, window.kernel[0], window.kernel[1]};
  }
  Desc BiasDesc() const { return hasBias ? RowMajorDesc({out[1]}) : Desc(); }
  bool IsDepthwise() const { return groups > 1 && groups == in[1] && groups == out[1]; }

  Dims in;
  Dims out;
  Window window;
  int64_t groups;
  bool hasBias;
};

Geometry GeometryOf(const Conv2dLayer& conv) {
  Geometry geometry{CheckedDims(conv.inShape), CheckedDims(conv.outShape),
                    Window(conv.kernel, conv.strides, conv.dilations, conv.pads, conv.pads),
                    std::max(static_cast<int32_t>(conv.groups), 1), conv.hasBias};
  geometry.window.Fit(geometry.in, geometry.out);
  RequireShape(geometry.in[1] % geometry.groups == 0 && geometry.out[1] % geometry.groups == 0,
               "the groups of a convolution do not divide its channels");
  return geometry;
}

Geometry GeometryOf(const Deconv2dLayer& deconv) {
  Geometry geometry{
      CheckedDims(deconv.inShape), CheckedDims(deconv.outShape),
      Window(deconv.kernel, deconv.strides, deconv.dilations, deconv.padsBegin, deconv.padsEnd),
      deconv.groups, deconv.hasBias};
  geometry.window.Fit(geometry.out, geometry.in);
  if (!geometry.IsDepthwise()) geometry.groups = 1;
  return geometry;
}

dnnl::primitive_attr FusedOperations(const Conv2dLayer& conv) {
  dnnl::post_ops operations;
  if (conv.fusedSum) operations.append_sum(1);
  if (conv.fusedActivation && conv.activationType != ACTIVATION_None) {
    float alpha = 0;
    const dnnl::algorithm algorithm = MKLContext::EltwiseAlgorithm(conv.activationType, &alpha);
    operations.append_eltwise(1, algorithm, alpha, 0);
  }
  dnnl::primitive_attr attributes = MKLContext::Attributes();
  attributes.set_post_ops(operations);
  return attributes;
}

dnnl::convolution_forward::primitive_desc Describe(const Geometry& geometry,
                                                   const dnnl::primitive_attr& attributes,
                                                   const dnnl::engine& engine) {
  const Window& window = geometry.window;
  return {{dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
           FloatDesc(geometry.in, Format::any), FloatDesc(geometry.WeightDims(), Format::any),
           geometry.BiasDesc(), FloatDesc(geometry.out, Format::any), window.strides, window.Gaps(),
           window.padsBegin, window.padsEnd},
          attributes,
          engine};
}

}  // namespace

void MKLNetwork::AddConv2d(const Layer* layer) {
  const auto& conv = static_cast<const Conv2dLayer&>(*layer);
  const MKLBlob input = context->Find(conv.input);
  const Geometry geometry = GeometryOf(conv);
  const Dims weights = geometry.WeightDims();
  context->AddWork(ElementCount(geometry.out), ElementCount(weights) / geometry.out[1]);

  const auto descriptor = Describe(geometry, FusedOperations(conv), context->engine);
  const MKLBlob result =
      conv.fusedSum ? context->ConnectInput(context->Find(conv.sumInput), descriptor.dst_desc())
                    : context->CreateBlob(descriptor.dst_desc());
  context->blobs[conv.name] = result;
  MKLContext::Arguments arguments{
      {DNNL_ARG_SRC, context->ConnectInput(input, descriptor.src_desc(), result)},
      {DNNL_ARG_DST, result},
      {DNNL_ARG_WEIGHTS, context->CreateWeights(weights, descriptor.weights_desc(), params)}};
  if (conv.hasBias) {
    arguments.emplace_back(
        DNNL_ARG_BIAS, context->CreateWeights({geometry.out[1]}, descriptor.bias_desc(), params));
  }
  context->AppendPrimitive(descriptor, std::move(arguments));
}

void MKLNetwork::AddDeconv2d(const Layer* layer) {
  const auto& deconv = static_cast<const Deconv2dLayer&>(*layer);
  const MKLBlob input = context->Find(deconv.input);
  const Geometry geometry = GeometryOf(deconv);
  const Window& window = geometry.window;
  const Dims weights = geometry.WeightDims();
  context->AddWork(ElementCount(geometry.in), ElementCount(weights) / geometry.in[1]);

  const dnnl::deconvolution_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
       FloatDesc(geometry.in, Format::any), FloatDesc(weights, Format::any), geometry.BiasDesc(),
       FloatDesc(geometry.out, Format::any), window.strides, window.Gaps(), window.padsBegin,
       window.padsEnd},
      MKLContext::Attributes(), context->engine);
  MKLContext::Arguments arguments{
      {DNNL_ARG_SRC, context->ConnectInput(input, descriptor.src_desc())},
      {DNNL_ARG_DST, context->CreateOutput(deconv.name, descriptor.dst_desc())},
      {DNNL_ARG_WEIGHTS, context->CreateWeights(weights, descriptor.weights_desc(), params)}};
  if (deconv.hasBias) {
    arguments.emplace_back(
        DNNL_ARG_BIAS, context->CreateWeights({geometry.out[1]}, descriptor.bias_desc(), params));
  }
  context->AppendPrimitive(descriptor, std::move(arguments));
  if (deconv.fusedActivation) throw "mkldnn not support this option";
}

}  // namespace ns_qim
