/*
 * Turns convolution and deconvolution layers into steps of the context. Both try the engine's own
 * kernels first and fall back to a library primitive when these decline. A kernel may compute
 * later layers as well; those go into `joined`, which AddConv2d consults before it does anything.
 * On the library path the weights enter the parameter store before the bias, and a copy of the
 * source is appended before the primitive that reads it.
 */
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "dnnl/convolution_plan.h"
#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_blocked_depthwise.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_depthwise_deconvolution.h"
#include "engine/mkl/mkl_following_sum.h"
#include "engine/mkl/mkl_image_depthwise.h"
#include "engine/mkl/mkl_joint_convolution.h"
#include "engine/mkl/mkl_narrow_pointwise.h"
#include "engine/mkl/mkl_network.h"
#include "engine/mkl/mkl_shapes.h"
#include "engine/mkl/mkl_tiled_convolution.h"

namespace ns_qim {
namespace {

ConvolutionShape ShapeOf(const Conv2dLayer& conv) {
  ConvolutionShape shape{
      .in = CheckedDims(conv.inShape),
      .out = CheckedDims(conv.outShape),
      .window = LayerWindow(conv.kernel, conv.strides, conv.dilations, conv.pads, conv.pads),
      .groups = std::max(static_cast<int32_t>(conv.groups), 1),
      .hasBias = conv.hasBias};
  shape.window.Fit(shape.in, shape.out);
  shape.CheckGroups();
  return shape;
}

// The layers hold groups only for depthwise deconvolutions.
ConvolutionShape ShapeOf(const Deconv2dLayer& deconv) {
  ConvolutionShape shape{.in = CheckedDims(deconv.inShape),
                         .out = CheckedDims(deconv.outShape),
                         .window = LayerWindow(deconv.kernel, deconv.strides, deconv.dilations,
                                               deconv.padsBegin, deconv.padsEnd),
                         .groups = deconv.groups,
                         .hasBias = deconv.hasBias};
  // Result and source are swapped, as a deconvolution's window slides over its result: with kernel
  // 2 and stride 2, a result of 8 gives (8 - 2) / 2 + 1 = 4 source positions.
  shape.window.Fit(shape.out, shape.in);
  if (!shape.IsDepthwise()) shape.groups = 1;
  return shape;
}

dnnl::primitive_attr FusedOperations(const Conv2dLayer& conv) {
  dnnl::post_ops operations;
  // The sum comes before the activation, which thus applies to the total. It adds what the
  // destination already holds, so AddConv2d must make the summand's blob the destination.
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

// The padding of the copy is never written, so a blob that starts as zeros keeps it.
MKLBlob ConnectPadded(MKLContext& context, const MKLBlob& input, const Desc& expected,
                      const DnnlWindow& window) {
  // Were it not persistent, another buffer in the same place could leave its values in the border.
  // With one pixel of padding per side, a 4x4 image lands at {1, 1} of a 6x6 blob.
  const MKLBlob padded = context.CreatePersistentBlob(expected);
  context.AppendCopy(
      input, padded.Part(input.desc.dims(), {0, 0, window.padsBegin[0], window.padsBegin[1]}));
  return padded;
}

}  // namespace

void MKLNetwork::AddConv2d(const Layer* layer) {
  const auto& conv = static_cast<const Conv2dLayer&>(*layer);
  if (joined.contains(layer)) return;
  const MKLBlob input = context->Find(conv.input);
  const ConvolutionShape shape = ShapeOf(conv);
  const Dims weightDims = shape.WeightDims();
  // Multiplications per result: for 32 source and 64 result channels with a 3x3 window, 18432
  // weights / 64 = 288. Counted before the attempts below, so that the limit holds whichever of
  // them takes the layer.
  context->AddWork(DimsElementCount(shape.out), DimsElementCount(weightDims) / shape.out[1]);
  // An attempt that declines must leave the store and the steps untouched, since the next one
  // starts over from the same layer.
  if (AddTiledConvolution(*context, params, conv, shape, input)) return;
  if (AddImageDepthwise(*context, params, conv, shape, input)) return;
  if (const SummedResult result = ResultWithSum(*modelInfo.graph, *context, conv, shape.out);
      AddBlockedDepthwise(*modelInfo.graph, *context, params, conv, shape, input, result)) {
    if (result.sum) joined.insert(result.sum);
    return;
  }
  const std::vector<const Conv2dLayer*> members = JointMembers(*modelInfo.graph, conv);
  // The first member is this layer. The kernel may take only some: with 3 members and 2 taken,
  // members[1] is joined and members[2] is left for its own call.
  if (const size_t taken = AddNarrowPointwise(*context, params, members, input); taken > 0) {
    joined.insert(members.begin() + 1, members.begin() + static_cast<std::ptrdiff_t>(taken));
    return;
  }
  if (members.size() > 1 &&
      AddJointConvolution(*context, params, members, input, FusedOperations(conv))) {
    joined.insert(members.begin() + 1, members.end());
    return;
  }

  const ConvolutionPlan plan =
      PlanConvolution(shape, input.desc, FusedOperations(conv), context->Engine());
  const auto& descriptor = plan.descriptor;
  RequireShape(static_cast<bool>(descriptor), "a convolution has no implementation");

  // With a fused sum the destination is the summand's buffer, converted first if its layout
  // differs, and the result overwrites it.
  const MKLBlob result =
      conv.fusedSum ? context->ConnectInput(context->Find(conv.sumInput), descriptor.dst_desc())
                    : context->CreateBlob(descriptor.dst_desc());
  context->blobs[conv.name] = result;
  // Passing `result` forces a copy where the source is also the summand, as in x + conv(x);
  // otherwise the convolution could overwrite pixels that it has yet to read.
  const MKLBlob source =
      plan.paddedSource ? ConnectPadded(*context, input, descriptor.src_desc(), plan.shape.window)
                        : context->ConnectInput(input, descriptor.src_desc(), result);
  const MKLBlob weights =
      plan.ReshapesWeights()
          ? context->CreatePlannedWeights(plan, shape, params)
          : context->CreateWeights(weightDims, descriptor.weights_desc(), params);
  const MKLBlob bias = context->CreateBias(shape.BiasDesc(), params);
  context->AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source},
                                        {DNNL_ARG_WEIGHTS, weights},
                                        {DNNL_ARG_BIAS, bias},
                                        {DNNL_ARG_DST, result}});
}

void MKLNetwork::AddDeconv2d(const Layer* layer) {
  const auto& deconv = static_cast<const Deconv2dLayer&>(*layer);
  const MKLBlob input = context->Find(deconv.input);
  const ConvolutionShape shape = ShapeOf(deconv);
  const DnnlWindow& window = shape.window;
  const Dims weightDims = shape.WeightDims();
  context->AddWork(DimsElementCount(shape.out), DimsElementCount(weightDims) / shape.out[1]);
  if (const SummedResult result = ResultWithSum(*modelInfo.graph, *context, deconv, shape.out);
      AddDepthwiseDeconvolution(*context, params, deconv, shape, input, result)) {
    if (result.sum) joined.insert(result.sum);
    return;
  }

  // Format::any lets the library pick its layouts, which the blobs below then follow. It counts
  // dilation in gaps between taps, 0 for a dense window.
  const dnnl::deconvolution_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
       FloatDesc(shape.in, Format::any), FloatDesc(weightDims, Format::any), shape.BiasDesc(),
       FloatDesc(shape.out, Format::any), window.strides, window.Gaps(), window.padsBegin,
       window.padsEnd},
      MKLContext::Attributes(), context->Engine());
  // Only once the checks above have had their say, but before any blob or step of the layer is
  // made.
  if (deconv.fusedActivation) {
    throw EngineRefusal(kOptionRefused, "a deconvolution with a fused activation");
  }
  // No output is passed, as CreateOutput below makes a fresh buffer that cannot be the source's.
  const MKLBlob source = context->ConnectInput(input, descriptor.src_desc());
  const MKLBlob result = context->CreateOutput(deconv.name, descriptor.dst_desc());
  const MKLBlob weights = context->CreateWeights(weightDims, descriptor.weights_desc(), params);
  const MKLBlob bias = context->CreateBias(shape.BiasDesc(), params);
  context->AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source},
                                        {DNNL_ARG_WEIGHTS, weights},
                                        {DNNL_ARG_BIAS, bias},
                                        {DNNL_ARG_DST, result}});
}

}  // namespace ns_qim
