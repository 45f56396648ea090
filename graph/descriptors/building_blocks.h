#pragma once

// What the built-in graphs are written in. Each function appends layers under the graph's next
// generated names, so the order of the calls fixes the layout of a weights file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/net_descriptor.h"

namespace ns_qim {

// What a layer produces. Carrying the shape along spares each builder from restating it.
struct GraphBlob {
  std::string name;
  Shape shape;

  // Of an image, that is, a shape of four entries.
  int32_t Channels() const { return shape[1]; }
  int32_t Height() const { return shape[2]; }
  int32_t Width() const { return shape[3]; }
};

// Appends a layer made from the next name and `args`, and returns that name.
template <typename Kind, typename... Args>
std::string AddNumbered(NetDescriptor& graph, Args&&... args) {
  return graph.AddLayer(std::make_unique<Kind>(graph.MakeLayerName(), std::forward<Args>(args)...));
}

GraphBlob AddGraphInput(NetDescriptor& graph, const std::string& name, const Shape& shape,
                        TensorLayout layout);
void AddGraphOutput(NetDescriptor& graph, const std::string& name, const GraphBlob& input,
                    TensorLayout layout);

// A convolution that treats both axes alike.
struct SquareConv {
  int32_t channels = 0;
  int32_t kernel = 1;
  int32_t stride = 1;
  int32_t pad = 0;
  int32_t dilation = 1;
  int32_t groups = 1;
  bool bias = true;
  // A blob to add before the activation. The engine may overwrite it, so nothing later may read it.
  std::string addend{};
  ActivationType activation = ACTIVATION_None;
};
GraphBlob AddConv(NetDescriptor& graph, const GraphBlob& input, const SquareConv& conv);

// One 3x3 filter per channel, padded so that only the stride changes the size.
struct Depthwise3x3 {
  int32_t stride = 1;
  int32_t dilation = 1;
  ActivationType activation = ACTIVATION_None;
};
GraphBlob AddDepthwise(NetDescriptor& graph, const GraphBlob& input, const Depthwise3x3& conv);

// The end of an inverted-residual block: a depthwise convolution with ReLU6, then a linear 1x1
// projection to `channels`.
struct DepthwiseBlock {
  int32_t channels = 0;
  int32_t stride = 1;
  std::string addend{};
};
GraphBlob AddDepthwiseBlock(NetDescriptor& graph, const GraphBlob& input,
                            const DepthwiseBlock& block);

GraphBlob AddReshape(NetDescriptor& graph, const GraphBlob& input, const Shape& shape,
                     TensorLayout inLayout = LAYOUT_NCHW, TensorLayout outLayout = LAYOUT_NCHW);
// An image as a column of channels, {N, C * H * W, 1, 1}.
GraphBlob AddFlatten(NetDescriptor& graph, const GraphBlob& input);
// A 1x1 convolution without bias or activation, flattened.
GraphBlob AddFlatProjection(NetDescriptor& graph, const GraphBlob& input, int32_t channels);
// A 3x3 convolution with ReLU6 that halves the size.
GraphBlob AddDownsampling(NetDescriptor& graph, const GraphBlob& input, int32_t channels);
// A convolution with ReLU6 whose kernel covers the whole of a square image.
GraphBlob AddGlobalFeature(NetDescriptor& graph, const GraphBlob& input, int32_t channels);

// With a bias.
GraphBlob AddFullyConnected(NetDescriptor& graph, const GraphBlob& input, int32_t outputs);
GraphBlob AddActivation(NetDescriptor& graph, const GraphBlob& input, ActivationParams params);
GraphBlob AddSum(NetDescriptor& graph, const GraphBlob& first, const GraphBlob& second);
GraphBlob AddConcat(NetDescriptor& graph, const std::vector<GraphBlob>& inputs, uint32_t axis);

}  // namespace ns_qim
