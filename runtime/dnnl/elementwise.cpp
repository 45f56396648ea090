// Element-wise operators as the library's eltwise and binary primitives. They keep the plain
// operators' freedom of layout: an eltwise step sees its values as one row, and a binary step is
// built for both layouts that the runtime may hand it, choosing by the shapes it is given. A
// product or sum with one value per channel runs as a loop of our own, in either layout.
#include <algorithm>

#include "runtime/dnnl/channel_operand.h"
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/eltwise.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/selected_step.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> ClaimUnary(PrepareContext& context) {
  const std::optional<Eltwise> eltwise = EltwiseOf(context);
  const ValueInfo& input = context.Input(0);
  if (!eltwise || input.type != DataType::FLOAT || OnOnePixel(input.shape) ||
      TooFewForAPrimitive(input.shape)) {
    return nullptr;
  }
  // Any layout will do: the values are one row.
  const Desc row = RowMajorDesc({ElementCount(input.shape)});
  const dnnl::eltwise_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, eltwise->algorithm, row, eltwise->alpha, eltwise->beta},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  return SinglePrimitiveStep(context, descriptor);
}

// The operation of a product or sum whose second operand, of `shape`, holds one value per channel
// of `result`; none for other operations and shapes.
std::optional<ChannelOperation> PerChannel(dnnl::algorithm algorithm, const Shape& shape,
                                           const Shape& result) {
  if (result.size() < 3 || result[1] < 2 || shape[1] != result[1] ||
      ElementCount(shape) != result[1]) {
    return std::nullopt;
  }
  if (algorithm == dnnl::algorithm::binary_mul) return ChannelOperation::MULTIPLY;
  if (algorithm == dnnl::algorithm::binary_add) return ChannelOperation::ADD;
  return std::nullopt;
}

// The library broadcasts its second source only: the first must have the result's shape.
std::unique_ptr<Step> ClaimBinary(PrepareContext& context) {
  const std::optional<Binary> binary = BinaryOf(context.OpType());
  if (!binary || context.InputCount() != 2) return nullptr;
  const Shape result = context.DeclaredShape(0);
  if (OnOnePixel(result) || TooFewForAPrimitive(result)) return nullptr;
  const size_t rank = result.size();
  Shape shapes[2];
  for (const size_t i : {size_t{0}, size_t{1}}) {
    if (context.Input(i).type != DataType::FLOAT) return nullptr;
    shapes[i] = WithLeadingOnes(context.Input(i).shape, rank);
  }
  const bool swapped = shapes[0] != result;
  if (swapped && (!binary->commutes || shapes[1] != result)) {
    PrepareContext::Refuse("a first operand that broadcasts is left to the plain operator");
  }

  if (const std::optional<ChannelOperation> perChannel =
          PerChannel(binary->algorithm, shapes[swapped ? 0 : 1], result)) {
    return ChannelOperandStep(*perChannel, swapped ? 1 : 0, result[1]);
  }

  std::vector<LayoutChoice> choices;
  for (const Layout layout : {Layout::ROW_MAJOR, Layout::CHANNELS_LAST}) {
    if (layout == Layout::CHANNELS_LAST && rank < 3) continue;
    const dnnl::binary::primitive_desc descriptor(
        {binary->algorithm, OperandDesc(shapes[swapped ? 1 : 0], layout),
         OperandDesc(shapes[swapped ? 0 : 1], layout), OperandDesc(result, layout)},
        PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
    RequireFastKernel(descriptor);
    StepBuilder builder;
    builder.Add(descriptor, {{DNNL_ARG_SRC_0, InputPlace(swapped ? 1 : 0)},
                             {DNNL_ARG_SRC_1, InputPlace(swapped ? 0 : 1)},
                             {DNNL_ARG_DST, OutputPlace(0)}});
    choices.push_back({PhysicalShapes({shapes[0], shapes[1]}, layout),
                       PhysicalShapes({result}, layout), builder.Build(context)});
  }
  return SelectByShapes(std::move(choices));
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  if (BinaryOf(context.OpType())) return ClaimBinary(context);
  return ClaimUnary(context);
}

}  // namespace

std::unique_ptr<Step> ClaimElementwise(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
