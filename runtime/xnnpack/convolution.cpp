// Conv and ConvTranspose over one or two spatial axes, channels last, any grouping.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

// What both operators share: a FLOAT input of rank 3 or 4 that varies, constant weights of the
// same rank, and an optional constant bias.
struct Operands {
  const ValueInfo* input = nullptr;
  const Tensor* weights = nullptr;
  const float* bias = nullptr;  // Null without one.
  int64_t biasCount = 0;
  int64_t groups = 1;
};

std::optional<Operands> ReadOperands(PrepareContext& context) {
  if (!Ready() || !FloatInputs(context) || AllInputsConstant(context)) return std::nullopt;
  Operands operands{.input = &context.Input(0), .weights = Constant(context, 1)};
  const size_t rank = operands.input->shape.size();
  if (operands.input->constant || !operands.weights || (rank != 3 && rank != 4) ||
      operands.weights->shape.size() != rank) {
    return std::nullopt;
  }
  if (context.HasInput(2)) {
    const Tensor* bias = Constant(context, 2);
    if (!bias) return std::nullopt;
    operands.bias = bias->Data<float>();
    operands.biasCount = bias->Count();
  }
  operands.groups = context.Int("group", 1);
  if (operands.groups < 1) return std::nullopt;
  return operands;
}

std::span<const int64_t> Spatial(const Shape& shape) {
  return std::span<const int64_t>(shape).subspan(2);
}

// The kernel of the node's window must be that of the weights.
bool KernelMatches(const PlaneWindow& window, const Shape& weights) {
  const std::span<const int64_t> extents = Spatial(weights);
  return window[0].kernel == (extents.size() == 2 ? extents[0] : 1) &&
         window[1].kernel == extents.back();
}

Extents ExtentsOf(const ValueInfo& input, const PlaneWindow& window) {
  return {.batch = static_cast<size_t>(input.shape[0]),
          .height = static_cast<size_t>(window[0].input),
          .width = static_cast<size_t>(window[1].input)};
}

xnn_status BindConvolution(xnn_operator_t op, const Extents& extents,
                           std::span<const TensorView> inputs,
                           std::span<const TensorView> outputs) {
  return xnn_setup_convolution2d_nhwc_f32(op, extents.batch, extents.height, extents.width,
                                          inputs[0].Data<const float>(), outputs[0].Data<float>(),
                                          nullptr);
}

xnn_status BindDeconvolution(xnn_operator_t op, const Extents& extents,
                             std::span<const TensorView> inputs,
                             std::span<const TensorView> outputs) {
  return xnn_setup_deconvolution2d_nhwc_f32(
      op, extents.batch, extents.height, extents.width, extents.adjustment[0],
      extents.adjustment[1], inputs[0].Data<const float>(), outputs[0].Data<float>(), nullptr);
}

// Weights from (outer, inner, kernel...) to XNNPACK's (group, output, kernel..., input): `outer`
// and `inner` are the output and input channels of a convolution, and the input and output
// channels of a transposed one.
std::vector<float> PackedWeights(const Tensor& weights, int64_t groups, bool transposed) {
  const Shape& shape = weights.shape;
  const int64_t kernel = static_cast<int64_t>(CountFrom(shape, 2));
  const int64_t outer = shape[0] / groups, inner = shape[1];
  const int64_t inputs = transposed ? outer : inner, outputs = transposed ? inner : outer;
  const float* from = weights.Data<float>();
  std::vector<float> packed(static_cast<size_t>(weights.Count()));
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t o = 0; o < outputs; ++o) {
      for (int64_t i = 0; i < inputs; ++i) {
        const int64_t source =
            transposed ? (g * inputs + i) * outputs + o : (g * outputs + o) * inputs + i;
        for (int64_t k = 0; k < kernel; ++k) {
          packed[((g * outputs + o) * kernel + k) * inputs + i] = from[source * kernel + k];
        }
      }
    }
  }
  return packed;
}

// What a convolution's operator is made of, kept while the load may still fuse a clamp into it.
struct ConvolutionRecipe {
  PlaneWindow window;
  int64_t groups, channels, outputChannels;
  std::vector<float> packed;
  std::vector<float> bias;  // Empty without one.
  Extents extents;
  size_t inputCount, outputCount;
};

Operator MakeConvolution(const ConvolutionRecipe& recipe, float low, float high) {
  const auto& [rows, columns] = recipe.window;
  const int64_t groups = recipe.groups;
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_convolution2d_nhwc_f32(
      rows.padBegin, columns.padEnd, rows.padEnd, columns.padBegin, rows.kernel, columns.kernel,
      rows.stride, columns.stride, rows.dilation, columns.dilation, groups,
      recipe.channels / groups, recipe.outputChannels / groups, recipe.channels,
      recipe.outputChannels, recipe.packed.data(),
      recipe.bias.empty() ? nullptr : recipe.bias.data(), low, high, 0, &op);
  return Created(status, op);
}

// A convolution that bounds its results as it writes them when a Relu or Clip follows, which
// saves that node a pass over the whole map.
class ConvolutionStep final : public Step {
 public:
  ConvolutionStep(std::unique_ptr<ConvolutionRecipe> recipe, std::unique_ptr<Step> bound)
      : recipe(std::move(recipe)), bound(std::move(bound)) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    bound->Run(inputs, outputs, scratch);
  }

  // The node's other operands, a Clip's bounds, are constants that the run never reads.
  bool Absorb(PrepareContext& next, size_t operand) override {
    if (!recipe || operand != 0 || next.OutputCount() != 1) return false;
    const std::optional<Bounds> bounds = ClampBounds(next);
    if (!bounds) return false;
    // One clamp after another is a clamp to where their ranges meet.
    const float newLow = std::max(low, bounds->low), newHigh = std::min(high, bounds->high);
    if (!(newLow < newHigh)) return false;
    // The new operator counts for the node absorbed, less the old one that it replaces.
    SpendingMeter meter(next);
    std::unique_ptr<Step> fused =
        BoundStep(MakeConvolution(*recipe, newLow, newHigh), BindConvolution, recipe->extents,
                  recipe->inputCount, recipe->outputCount);
    if (!fused) {
      meter.Settle(false);
      return false;
    }
    bound = std::move(fused);
    meter.Settle(true);
    low = newLow;
    high = newHigh;
    return true;
  }

  // Nothing more can be fused, and XNNPACK holds weights of its own.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    recipe.reset();
  }

 private:
  std::unique_ptr<ConvolutionRecipe> recipe;
  std::unique_ptr<Step> bound;
  float low = -kUnbounded, high = kUnbounded;
};

}  // namespace

std::unique_ptr<Step> ClaimConv(PrepareContext& context) {
  if (std::unique_ptr<Step> depthwise = ClaimDepthwise(context)) return depthwise;
  if (std::unique_ptr<Step> product = ClaimPointwiseProduct(context)) return product;
  if (std::unique_ptr<Step> planar = ClaimPlanarConvolution(context)) return planar;
  const std::optional<Operands> operands = ReadOperands(context);
  if (!operands) return nullptr;
  const Shape& input = operands->input->shape;
  const Shape& weights = operands->weights->shape;
  const int64_t groups = operands->groups;
  const int64_t channels = input[1], outputChannels = weights[0];
  if (channels % groups || outputChannels % groups || weights[1] * groups != channels ||
      (operands->bias && operands->biasCount != outputChannels)) {
    return nullptr;
  }
  const std::optional<PlaneWindow> window =
      ReadPlaneWindow(context, Spatial(input), Spatial(weights));
  if (!window || !KernelMatches(*window, weights)) return nullptr;
  const auto& [rows, columns] = *window;
  if (!TableFits(input[0] * rows.Output() * columns.Output(), rows.kernel * columns.kernel)) {
    return nullptr;
  }

  // The recipe's copies of the weights and bias last until the load is finished.
  CountCopy(static_cast<size_t>(operands->weights->Count() + operands->biasCount) * sizeof(float));
  auto recipe = std::make_unique<ConvolutionRecipe>(ConvolutionRecipe{
      .window = *window,
      .groups = groups,
      .channels = channels,
      .outputChannels = outputChannels,
      .packed = PackedWeights(*operands->weights, groups, false),
      .bias = operands->bias
                  ? std::vector<float>(operands->bias, operands->bias + operands->biasCount)
                  : std::vector<float>(),
      .extents = ExtentsOf(*operands->input, *window),
      .inputCount = static_cast<size_t>(ElementCount(input)),
      .outputCount =
          static_cast<size_t>(input[0] * rows.Output() * columns.Output() * outputChannels)});
  std::unique_ptr<Step> bound =
      BoundStep(MakeConvolution(*recipe, -kUnbounded, kUnbounded), BindConvolution, recipe->extents,
                recipe->inputCount, recipe->outputCount);
  if (!bound) return nullptr;
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<ConvolutionStep>(std::move(recipe), std::move(bound));
}

// Explicit pads only: with output_shape or SAME padding the node chooses its own.
std::unique_ptr<Step> ClaimConvTranspose(PrepareContext& context) {
  if (std::unique_ptr<Step> tiled = ClaimTiledDeconvolution(context)) return tiled;
  const std::optional<Operands> operands = ReadOperands(context);
  if (!operands || context.FindAttribute("output_shape")) return nullptr;
  const Shape& input = operands->input->shape;
  const Shape& weights = operands->weights->shape;
  const int64_t groups = operands->groups;
  const int64_t channels = input[1], outputChannels = weights[1] * groups;
  if (weights[0] != channels || channels % groups ||
      (operands->bias && operands->biasCount != outputChannels)) {
    return nullptr;
  }
  std::optional<PlaneWindow> window =
      ReadPlaneWindow(context, Spatial(input), Spatial(weights), true);
  if (!window || !KernelMatches(*window, weights)) return nullptr;
  const auto& [rows, columns] = *window;

  // XNNPACK adds these only where they are smaller than the stride.
  const size_t rank = input.size() - 2;
  const std::vector<int64_t> added = context.Ints("output_padding", std::vector<int64_t>(rank, 0));
  if (added.size() != rank) return nullptr;
  Extents extents = ExtentsOf(*operands->input, *window);
  for (size_t i = 0; i < rank; ++i) {
    const PlaneAxis& axis = (*window)[2 - rank + i];
    if (added[i] < 0 || added[i] >= axis.stride) return nullptr;
    extents.adjustment[2 - rank + i] = static_cast<uint32_t>(added[i]);
  }
  int64_t outputPixels = 1;
  for (size_t i = 0; i < 2; ++i) {
    const PlaneAxis& axis = (*window)[i];
    const int64_t extent = axis.stride * (axis.input - 1) + extents.adjustment[i] + axis.Span() -
                           axis.padBegin - axis.padEnd;
    if (extent < 1) return nullptr;
    outputPixels *= extent;
  }
  if (!TableFits(input[0] * outputPixels, rows.kernel * columns.kernel)) return nullptr;

  const std::vector<float> packed = PackedWeights(*operands->weights, groups, true);
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_deconvolution2d_nhwc_f32(
      rows.padBegin, columns.padEnd, rows.padEnd, columns.padBegin, rows.kernel, columns.kernel,
      rows.stride, columns.stride, rows.dilation, columns.dilation, groups, channels / groups,
      outputChannels / groups, channels, outputChannels, packed.data(), operands->bias, -kUnbounded,
      kUnbounded, 0, &op);
  std::unique_ptr<Step> step = BoundStep(
      Created(status, op), BindDeconvolution, extents, static_cast<size_t>(ElementCount(input)),
      static_cast<size_t>(input[0] * outputPixels * outputChannels));
  if (!step) return nullptr;
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
