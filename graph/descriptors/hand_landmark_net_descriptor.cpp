/*
 * Builds a two-headed graph in the constructor: a trunk of inverted-residual blocks reduces the
 * image to 14x14 cells with 64 channels, and both heads branch off from it. The coordinate head
 * joins flattened features of three scales before one fully connected layer, while the score head
 * shrinks its map to a single value. Layers take their names in call order, so the trunk and the
 * heads must stay in this sequence for the weights to match.
 */
#include "graph/descriptors/hand_landmark_net_descriptor.h"

namespace ns_qim {

HandLandmarkNetDescriptor::HandLandmarkNetDescriptor() {
  GraphBlob x = AddGraphInput(*this, "inputs", {1, 3, 112, 112}, LAYOUT_NCHW);

  x = AddDownsampling(*this, x, 21);
  x = AddConv(*this, x, {.channels = 25, .kernel = 3, .pad = 1, .activation = ACTIVATION_ReLU6});

  // 28x28
  x = AddInvertedResidualBlock(x, {.expandChannels = 57, .channels = 32, .stride = 2});
  // The widths vary only inside a block. Input and output both keep 32 channels and 28x28 cells,
  // as the residual addition requires.
  for (const int32_t width : {60, 59, 57, 54}) {
    x = AddInvertedResidualBlock(x, {.expandChannels = width, .channels = 32, .residual = true});
  }

  // 14x14
  x = AddInvertedResidualBlock(x, {.expandChannels = 56, .channels = 64, .stride = 2});
  for (const int32_t width : {149, 174, 183, 187, 191, 180}) {
    x = AddInvertedResidualBlock(x, {.expandChannels = width, .channels = 64, .residual = true});
  }
  const GraphBlob trunk = x;

  // The coordinates come from features of three scales: 14x14, 7x7 and the whole hand.
  x = AddInvertedResidualBlock(trunk, {.expandChannels = 115, .channels = 16});
  const GraphBlob fine = AddFlatProjection(*this, x, 4);
  const GraphBlob halved = AddDownsampling(*this, x, 32);
  const GraphBlob coarse = AddFlatProjection(*this, halved, 8);
  const GraphBlob global = AddFlatten(*this, AddGlobalFeature(*this, halved, 64));
  // Flattened, the inputs have 4 * 14 * 14 = 784, 8 * 7 * 7 = 392 and 64 entries, so 1240 features
  // reach the next layer.
  const GraphBlob features = AddConcat(*this, {fine, coarse, global}, /*axis=*/1);
  const GraphBlob coords = AddFullyConnected(*this, features, 42);

  // The trunk is read a second time here, which works because neither block that takes it is
  // residual and might overwrite it.
  x = AddInvertedResidualBlock(trunk, {.expandChannels = 64, .channels = 16, .stride = 2});
  // The unpadded 7x7 kernel covers the whole 7x7 map, leaving one value.
  const GraphBlob score = AddConv(*this, x, {.channels = 1, .kernel = 7});

  AddGraphOutput(*this, "coords", coords, LAYOUT_NC);
  AddGraphOutput(*this, "score", score, LAYOUT_NCHW);
}

GraphBlob HandLandmarkNetDescriptor::AddInvertedResidualBlock(const GraphBlob& input,
                                                              const Block& block) {
  const GraphBlob expanded =
      AddConv(*this, input, {.channels = block.expandChannels, .activation = ACTIVATION_ReLU6});
  return AddDepthwiseBlock(*this, expanded,
                           {.channels = block.channels,
                            .stride = block.stride,
                            .addend = block.residual ? input.name : ""});
}

}  // namespace ns_qim
