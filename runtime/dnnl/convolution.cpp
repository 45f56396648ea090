/*
 * Checks that a Conv node has FLOAT operands, one to three spatial axes, and weights and a bias
 * that fit its channels, then turns it into a ConvolutionStep. A node whose result is a single
 * pixel goes to ClaimPixelConvolution instead, after the same checks. The weights and the bias are
 * taken through ConstantFloats; once the step is built, operand 0 and the result are set to
 * channels last.
 */
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/pixel_convolution.h"

namespace ns_qim::runtime {
namespace {

Dims DimsOf(const Shape& shape) { return {shape.begin(), shape.end()}; }

// Conv(X, W, B): X and the result (N, C, spatial...), W (M, C / group, kernel...), B (M).
ConvolutionShape ShapeOf(const PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  const ValueInfo& weights = context.Input(1);
  const size_t rank = input.shape.size();
  if (input.type != DataType::FLOAT || weights.type != DataType::FLOAT) {
    PrepareContext::Refuse("only FLOAT convolutions are claimed");
  }
  if (rank < 3 || rank > 5 || weights.shape.size() != rank) {
    PrepareContext::Refuse("only 1 to 3 spatial axes are claimed");
  }
  const Dims kernel(weights.shape.begin() + 2, weights.shape.end());
  ConvolutionShape shape{.in = DimsOf(input.shape),
                         .out = DimsOf(context.DeclaredShape(0)),
                         .window = NodeWindow(context, input.shape, kernel),
                         .groups = context.Int("group", 1),
                         .hasBias = context.HasInput(2)};
  shape.window.Fit(shape.in, shape.out);
  shape.CheckGroups();
  // W holds the input channels of one group: with 32 input channels, 4 groups and 64 result
  // channels its shape starts (64, 8), as 8 * 4 = 32.
  RequireShape(weights.shape[0] == shape.out[1] && weights.shape[1] * shape.groups == shape.in[1],
               "the weights do not fit the channels");
  if (shape.hasBias) {
    RequireShape(context.Input(2).shape == Shape{shape.out[1]}, "the bias does not fit");
  }
  return shape;
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const ConvolutionShape shape = ShapeOf(context);
  if (OnOnePixel(Shape(shape.out.begin(), shape.out.end()))) return ClaimPixelConvolution(context);
  std::vector<int64_t> inputCounts;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    // An absent optional operand keeps its place as -1, so that positions here stay those of the
    // node's inputs.
    inputCounts.push_back(context.HasInput(i) ? ElementCount(context.Input(i).shape) : -1);
  }
  auto step = std::make_unique<ConvolutionStep>(
      shape, ConstantFloats(context, 1), shape.hasBias ? ConstantFloats(context, 2) : nullptr,
      std::move(inputCounts), context);
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace

std::unique_ptr<Step> ClaimConvolution(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
