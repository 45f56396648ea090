#include "runtime/dnnl/convolution_step.h"

#include <cstring>
#include <string_view>
#include <tuple>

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

std::string AddConvolution(StepBuilder& builder, const ConvolutionShape& shape,
                           const Floats& weights, const Floats& bias, Place source, Place result,
                           const dnnl::primitive_attr& attributes,
                           const StepBuilder::Arguments& postOpOperands) {
  const Format layout = ChannelsLastFormat(shape.in.size());
  const ConvolutionPlan plan = PlanConvolutionIn(layout, shape, attributes, SharedEngine());
  const auto& descriptor = plan.descriptor;
  if (IsReference(descriptor)) PrepareContext::Refuse("oneDNN has no fast kernel for it");

  const Desc& weightDesc = descriptor.weights_desc();
  const Place weightPlace =
      plan.diagonalWeights
          ? builder.Converted(RowMajorDesc(weightDesc.dims()),
                              DiagonalWeights(shape, weights.Data()), weightDesc)
          : builder.Converted(RowMajorDesc(shape.WeightDims()), weights, weightDesc);
  StepBuilder::Arguments arguments = postOpOperands;
  arguments.emplace_back(DNNL_ARG_WEIGHTS, weightPlace);
  arguments.emplace_back(DNNL_ARG_DST, result);
  if (shape.hasBias) {
    arguments.emplace_back(DNNL_ARG_BIAS,
                           builder.Converted(shape.BiasDesc(), bias, descriptor.bias_desc()));
  }
  arguments.emplace_back(DNNL_ARG_SRC,
                         plan.paddedSource
                             ? PaddedSource(builder, shape, layout, source, descriptor.src_desc())
                             : source);
  builder.Add(descriptor, arguments);
  return descriptor.impl_info_str();
}

ConvolutionStep::ConvolutionStep(const ConvolutionShape& shape, Floats weights, Floats bias,
                                 std::vector<int64_t> inputCounts, PrepareContext& context)
    : shape(shape),
      weights(std::move(weights)),
      bias(std::move(bias)),
      inputCounts(std::move(inputCounts)) {
  std::tie(built, implementation) = Build(context, postOps, this->inputCounts);
}

std::pair<std::unique_ptr<Step>, std::string> ConvolutionStep::Build(
    PrepareContext& context, const std::vector<PostOp>& postOps,
    std::vector<int64_t> counts) const {
  dnnl::post_ops operations;
  for (const PostOp& postOp : postOps) {
    if (postOp.eltwise) {
      operations.append_eltwise(1.0f, postOp.eltwise->algorithm, postOp.eltwise->alpha,
                                postOp.eltwise->beta);
    } else {
      operations.append_binary(postOp.algorithm, postOp.operand);
    }
  }
  dnnl::primitive_attr attributes = PrimitiveContext::Attributes();
  attributes.set_post_ops(operations);

  StepBuilder::Arguments operands;
  for (size_t i = 0; i < postOps.size(); ++i) {
    if (postOps[i].eltwise) continue;
    operands.emplace_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i)) | DNNL_ARG_SRC_1,
                          InputPlace(postOps[i].input));
  }
  StepBuilder builder;
  std::string name = AddConvolution(builder, shape, weights, bias, InputPlace(0), OutputPlace(0),
                                    attributes, operands);
  return {builder.Build(context, std::move(counts), {ElementCount(shape.out)}), std::move(name)};
}

std::optional<ConvolutionStep::PostOp> ConvolutionStep::BinaryPostOp(const PrepareContext& next,
                                                                     size_t operand) const {
  const std::optional<Binary> binary = BinaryOf(next.OpType());
  if (!binary || next.InputCount() != 2 || (operand != 0 && !binary->commutes)) {
    return std::nullopt;
  }
  const ValueInfo& other = next.Input(1 - operand);
  if (other.type != DataType::FLOAT || other.shape.size() > shape.out.size()) return std::nullopt;
  Shape padded(shape.out.size() - other.shape.size(), 1);
  padded.insert(padded.end(), other.shape.begin(), other.shape.end());
  for (size_t axis = 0; axis < padded.size(); ++axis) {
    if (padded[axis] != 1 && padded[axis] != shape.out[axis]) return std::nullopt;
  }
  // The step's own operands come first, then those of the nodes it has absorbed.
  return PostOp{.eltwise = std::nullopt,
                .algorithm = binary->algorithm,
                .operand = OperandDesc(padded, Layout::CHANNELS_LAST),
                .input = inputCounts.size()};
}

bool ConvolutionStep::Absorb(PrepareContext& next, size_t operand) {
  try {
    if (next.OutputCount() != 1 ||
        next.DeclaredShape(0) != Shape(shape.out.begin(), shape.out.end())) {
      return false;
    }
    std::optional<PostOp> postOp;
    if (const std::optional<Eltwise> eltwise = EltwiseOf(next)) {
      postOp = PostOp{.eltwise = eltwise};
    } else {
      postOp = BinaryPostOp(next, operand);
    }
    if (!postOp) return false;
    const SingleThreadScope singleThread;
    std::vector<int64_t> counts = inputCounts;
    for (size_t i = 0; i < next.InputCount(); ++i) {
      if (i == operand) continue;
      counts.push_back(next.HasInput(i) ? ElementCount(next.Input(i).shape) : -1);
    }
    // Tried on copies, so that a failure leaves the step as it was.
    std::vector<PostOp> operations = postOps;
    operations.push_back(*postOp);
    auto [rebuilt, name] = Build(next, operations, counts);
    if (name != implementation || !implementation.starts_with("jit")) return false;
    postOps = std::move(operations);
    inputCounts = std::move(counts);
    built = std::move(rebuilt);
    return true;
  } catch (const dnnl::error&) {
    return false;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace ns_qim::runtime
