// Softmax and LogSoftmax as the library's softmax. Before opset 13 the operator flattens the axes
// from `axis` on into one, which the library sees as a matrix; from 13 on it works along one axis.
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/softmax_rows.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  if (input.type != DataType::FLOAT) PrepareContext::Refuse("only FLOAT softmax is claimed");
  const Shape& shape = input.shape;
  const int64_t rank = static_cast<int64_t>(std::max<size_t>(shape.size(), 1));
  const bool flattens = context.Opset() < 13;
  const int64_t axis = PrepareContext::NormalizeAxis(context.Int("axis", flattens ? 1 : -1), rank);
  // Channels of images lie last between the library's steps. Flattened from the channels on, the
  // order within a batch does not matter.
  const bool channelsLast = shape.size() >= 4 && axis == 1;
  const Layout layout = channelsLast ? Layout::CHANNELS_LAST : Layout::ROW_MAJOR;
  Desc desc;
  int softmaxAxis = static_cast<int>(axis);
  if (flattens) {
    int64_t outer = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= shape[i];
    desc = RowMajorDesc({outer, ElementCount(shape) / std::max<int64_t>(outer, 1)});
    softmaxAxis = 1;
  } else {
    desc = OperandDesc(shape, layout);
  }
  // Rows that lie one after another, as a softmax over the last axis or flattened from an axis
  // has them, go to our loop.
  if (context.OpType() == "Softmax" && HasOwnSoftmax() && (flattens || axis == rank - 1) &&
      !channelsLast) {
    const int64_t width = desc.dims().back();
    const int64_t rows = ElementCount(shape) / std::max<int64_t>(width, 1);
    StepBuilder builder;
    builder.AddPlain({InputPlace(0), OutputPlace(0)},
                     [rows, width](std::span<std::byte* const> addresses) {
                       SoftmaxRows(reinterpret_cast<const float*>(addresses[0]),
                                   reinterpret_cast<float*>(addresses[1]), rows, width);
                     });
    return builder.Build(context);
  }
  const dnnl::algorithm algorithm = context.OpType() == "LogSoftmax"
                                        ? dnnl::algorithm::softmax_log
                                        : dnnl::algorithm::softmax_accurate;
  const dnnl::softmax_v2_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, algorithm, desc, desc, softmaxAxis},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  return SinglePrimitiveStep(context, descriptor,
                             channelsLast ? std::optional(layout) : std::nullopt);
}

}  // namespace

std::unique_ptr<Step> ClaimSoftmax(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
