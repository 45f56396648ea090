/*
 * Builds a network graph out of common layers and small groups of them. Apart from the one that
 * adds an output, each helper works out the shape of its result and returns it with the blob's
 * name, and that pair is the input of the next call. The larger blocks are calls to the
 * convolution and reshape helpers with fixed settings. Shapes are taken as they come, so callers
 * must pass ones that fit together.
 */
#include "graph/descriptors/building_blocks.h"

namespace ns_qim {

GraphBlob AddGraphInput(NetDescriptor& graph, const std::string& name, const Shape& shape,
                        TensorLayout layout) {
  return {graph.AddInput(std::make_unique<InputLayer>(name, shape, /*isUint8=*/false, layout)),
          shape};
}

void AddGraphOutput(NetDescriptor& graph, const std::string& name, const GraphBlob& input,
                    TensorLayout layout) {
  graph.AddOutput(
      std::make_unique<OutputLayer>(name, input.name, input.shape, /*isUint8=*/false, layout));
}

GraphBlob AddConv(NetDescriptor& graph, const GraphBlob& input, const SquareConv& conv) {
  const auto outputSize = [&](int32_t size) {
    // The span of a dilated kernel: 3 taps at dilation 2 reach over 5. With size 224, kernel 3,
    // stride 2 and pad 1 the result is (224 + 2 - 3) / 2 + 1 = 112, the division dropping the
    // remainder.
    const int32_t reach = conv.dilation * (conv.kernel - 1) + 1;
    return (size + 2 * conv.pad - reach) / conv.stride + 1;
  };
  const Shape shape{input.shape[0], conv.channels, outputSize(input.Height()),
                    outputSize(input.Width())};
  // Naming an addend is what turns the fused sum on. Its shape is not known here, so the caller
  // must name a blob that matches the output.
  const Conv2dParams params{
      .kernel = {conv.kernel, conv.kernel},
      .strides = {conv.stride, conv.stride},
      .pads = {conv.pad, conv.pad},
      .dilations = {conv.dilation, conv.dilation},
      .groups = static_cast<uint32_t>(conv.groups),
      .hasBias = conv.bias,
      .fusedActivation = conv.activation != ACTIVATION_None,
      .activationType = conv.activation,
      .fusedSum = !conv.addend.empty(),
      .sumInput = conv.addend,
  };
  return {AddNumbered<Conv2dLayer>(graph, input.name, input.shape, shape, params), shape};
}

GraphBlob AddDepthwise(NetDescriptor& graph, const GraphBlob& input, const Depthwise3x3& conv) {
  // One group for each channel filters every channel on its own. At stride 1 the padding keeps the
  // size: the kernel reaches 2 * dilation + 1, and the padding adds 2 * dilation.
  return AddConv(graph, input,
                 {.channels = input.Channels(),
                  .kernel = 3,
                  .stride = conv.stride,
                  .pad = conv.dilation,
                  .dilation = conv.dilation,
                  .groups = input.Channels(),
                  .activation = conv.activation});
}

GraphBlob AddDepthwiseBlock(NetDescriptor& graph, const GraphBlob& input,
                            const DepthwiseBlock& block) {
  const GraphBlob filtered =
      AddDepthwise(graph, input, {.stride = block.stride, .activation = ACTIVATION_ReLU6});
  // The addend joins after this second convolution, so it needs block.channels channels and the
  // size left by the stride.
  return AddConv(graph, filtered, {.channels = block.channels, .addend = block.addend});
}

GraphBlob AddReshape(NetDescriptor& graph, const GraphBlob& input, const Shape& shape,
                     TensorLayout inLayout, TensorLayout outLayout) {
  return {AddNumbered<ReshapeLayer>(graph, input.name, input.shape, shape, inLayout, outLayout),
          shape};
}

GraphBlob AddFlatten(NetDescriptor& graph, const GraphBlob& input) {
  // Keeps four dimensions, so the result can still enter a convolution: 1x64x7x7 becomes
  // 1x3136x1x1.
  return AddReshape(graph, input,
                    {input.shape[0], input.Channels() * input.Height() * input.Width(), 1, 1});
}

GraphBlob AddFlatProjection(NetDescriptor& graph, const GraphBlob& input, int32_t channels) {
  return AddFlatten(graph, AddConv(graph, input, {.channels = channels, .bias = false}));
}

GraphBlob AddDownsampling(NetDescriptor& graph, const GraphBlob& input, int32_t channels) {
  // Halves each side, rounding up: 224 gives 112 and 7 gives 4.
  return AddConv(
      graph, input,
      {.channels = channels, .kernel = 3, .stride = 2, .pad = 1, .activation = ACTIVATION_ReLU6});
}

GraphBlob AddGlobalFeature(NetDescriptor& graph, const GraphBlob& input, int32_t channels) {
  // The kernel takes its size from the height alone, so the input is expected to be square.
  return AddConv(graph, input,
                 {.channels = channels, .kernel = input.Height(), .activation = ACTIVATION_ReLU6});
}

GraphBlob AddFullyConnected(NetDescriptor& graph, const GraphBlob& input, int32_t outputs) {
  const Shape shape{input.shape[0], outputs};
  return {AddNumbered<FullyConnectedLayer>(graph, input.name, input.shape, shape, /*hasBias=*/true),
          shape};
}

GraphBlob AddActivation(NetDescriptor& graph, const GraphBlob& input, ActivationParams params) {
  return {AddNumbered<ActivationLayer>(graph, input.name, input.shape, params), input.shape};
}

GraphBlob AddSum(NetDescriptor& graph, const GraphBlob& first, const GraphBlob& second) {
  // The result takes the first operand's shape; no broadcasting is worked out, so both should be
  // alike.
  return {AddNumbered<SumLayer>(graph, std::vector{first.name, second.name}, first.shape),
          first.shape};
}

GraphBlob AddConcat(NetDescriptor& graph, const std::vector<GraphBlob>& inputs, uint32_t axis) {
  std::vector<std::string> names;
  std::vector<Shape> shapes;
  Shape joined = inputs.front().shape;
  // The axis is cleared and then summed: 1x16x8x8 and 1x32x8x8 on axis 1 give 1x48x8x8. The other
  // extents come from the first input, so the list must not be empty.
  joined[axis] = 0;
  for (const GraphBlob& input : inputs) {
    names.push_back(input.name);
    shapes.push_back(input.shape);
    joined[axis] += input.shape[axis];
  }
  return {AddNumbered<ConcatLayer>(graph, std::move(names), std::move(shapes), axis), joined};
}

}  // namespace ns_qim
