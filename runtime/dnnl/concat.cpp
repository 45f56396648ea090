// Concat of images, channels last, so that a join of convolutions' results needs no transposes.
// Lower ranks are left to the plain operator, which copies rows as fast.
#include <iterator>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const Shape result = context.DeclaredShape(0);
  const auto rank = static_cast<int64_t>(result.size());
  if (rank < 4 || rank > 5) PrepareContext::Refuse("only images are joined channels last");
  const int64_t axis = PrepareContext::NormalizeAxis(context.Int("axis", 0), rank);
  const Format layout = ChannelsLastFormat(rank);
  std::vector<Desc> parts;
  StepBuilder::Arguments arguments;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    const ValueInfo& input = context.Input(i);
    if (input.type != DataType::FLOAT || std::ssize(input.shape) != rank) {
      PrepareContext::Refuse("only FLOAT images of one rank are joined");
    }
    // The library takes no empty part; the plain operator skips them.
    if (ElementCount(input.shape) == 0) PrepareContext::Refuse("an empty part");
    parts.push_back(FloatDesc(Dims(input.shape.begin(), input.shape.end()), layout));
    arguments.emplace_back(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), InputPlace(i));
  }
  arguments.emplace_back(DNNL_ARG_DST, OutputPlace(0));
  const dnnl::concat::primitive_desc descriptor(
      FloatDesc(Dims(result.begin(), result.end()), layout), static_cast<int>(axis), parts,
      SharedEngine(), PrimitiveContext::Attributes());
  StepBuilder builder;
  builder.Add(descriptor, arguments);
  for (size_t i = 0; i < context.InputCount(); ++i) {
    context.SetInputLayout(i, Layout::CHANNELS_LAST);
  }
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return builder.Build(context);
}

}  // namespace

std::unique_ptr<Step> ClaimConcat(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
