#include "runtime/dnnl/convolution_step.h"

#include <cstring>
#include <string_view>

#include "runtime/dnnl/node_window.h"

namespace ns_qim::runtime {
namespace {

// The primitive reads a copy of the source with zeros around it, written anew by every run.
Place PaddedSource(StepBuilder& builder, const ConvolutionShape& shape, Format layout, Place source,
                   const Desc& padded) {
  const Place copy = builder.Scratch(padded.get_size());
  builder.AddPlain({copy}, [bytes = padded.get_size()](std::span<std::byte* const> places) {
    std::memset(places[0], 0, bytes);
  });
  Dims offsets(shape.in.size());
  std::copy(shape.window.padsBegin.begin(), shape.window.padsBegin.end(), offsets.begin() + 2);
  const dnnl::reorder::primitive_desc reorder(
      SharedEngine(), FloatDesc(shape.in, layout), SharedEngine(),
      padded.submemory_desc(shape.in, offsets), PrimitiveContext::Attributes());
  builder.Add(reorder, {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, copy}});
  return copy;
}

}  // namespace

bool IsReference(const dnnl::primitive_desc_base& descriptor) {
  return !descriptor || std::string_view(descriptor.impl_info_str()).starts_with("ref");
}

void AddConvolution(StepBuilder& builder, const ConvolutionShape& shape, const float* weights,
                    const float* bias, Place source, Place result,
                    const dnnl::primitive_attr& attributes) {
  const Format layout = ChannelsLastFormat(shape.in.size());
  const ConvolutionPlan plan = PlanConvolutionIn(layout, shape, attributes, SharedEngine());
  const auto& descriptor = plan.descriptor;
  if (IsReference(descriptor)) PrepareContext::Refuse("oneDNN has no fast kernel for it");

  const Desc& weightDesc = descriptor.weights_desc();
  const Place weightPlace =
      plan.diagonalWeights
          ? builder.OwnedCopy(RowMajorDesc(weightDesc.dims()),
                              DiagonalWeights(shape, weights).data(), weightDesc)
          : builder.OwnedCopy(RowMajorDesc(shape.WeightDims()), weights, weightDesc);
  StepBuilder::Arguments arguments{{DNNL_ARG_WEIGHTS, weightPlace}, {DNNL_ARG_DST, result}};
  if (shape.hasBias) {
    arguments.emplace_back(DNNL_ARG_BIAS,
                           builder.OwnedCopy(shape.BiasDesc(), bias, descriptor.bias_desc()));
  }
  arguments.emplace_back(DNNL_ARG_SRC,
                         plan.paddedSource
                             ? PaddedSource(builder, shape, layout, source, descriptor.src_desc())
                             : source);
  builder.Add(descriptor, arguments);
}

}  // namespace ns_qim::runtime
