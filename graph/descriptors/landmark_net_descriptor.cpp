/*
 * Builds a graph with one shared trunk and three groups of features, each joined from a fine, a
 * coarse and a global scale. The first group feeds the landmark, confidence and pose outputs, the
 * second the embedding and the third the visibility output. The working variables are reassigned
 * from group to group, so each fully connected layer has to be added while `features` still names
 * its own group. The call order also fixes the generated names and thereby the weights each layer
 * gets.
 */
#include "graph/descriptors/landmark_net_descriptor.h"

namespace ns_qim {

LandmarkNetDescriptor::LandmarkNetDescriptor() {
  GraphBlob x = AddGraphInput(*this, "input_1", {1, 3, 112, 112}, LAYOUT_NCHW);

  x = AddDownsampling(*this, x, 16);
  x = AddConv(*this, x, {.channels = 16, .kernel = 3, .pad = 1, .activation = ACTIVATION_ReLU6});

  x = AddInvertedResidualBlock(x, {.expansion = 2, .channels = 16, .stride = 2});
  x = AddInvertedResidualBlock(x, {.expansion = 2, .channels = 16, .residual = true});
  x = AddInvertedResidualBlock(x, {.expansion = 2, .channels = 32, .stride = 2});
  x = AddInvertedResidualBlock(x, {.expansion = 4, .channels = 32, .residual = true});
  // This block is not residual, since it goes from 32 channels to 16. Its 14x14 result is read by
  // several later layers and must not be used as an addend.
  const GraphBlob trunk = AddInvertedResidualBlock(x, {.expansion = 2, .channels = 16});

  // Each head joins features of three scales: 14x14, 7x7 and the whole face.
  const GraphBlob fine = AddFlatProjection(*this, trunk, 4);
  GraphBlob halved = AddDownsampling(*this, trunk, 32);
  GraphBlob coarse = AddFlatProjection(*this, halved, 8);
  GraphBlob global = AddGlobalFeature(*this, halved, 128);
  // Entries along the channel axis: 4 * 14 * 14 = 784, 8 * 7 * 7 = 392 and 128, together 1304.
  GraphBlob features = AddConcat(*this, {fine, coarse, global}, /*axis=*/1);
  const GraphBlob landmark = AddFullyConnected(*this, features, 176);
  const GraphBlob confLogits = AddFullyConnected(*this, features, 2);
  const GraphBlob pose = AddFullyConnected(*this, features, 6);

  // The embedding head borrows the landmark head's finest scale.
  halved = AddDownsampling(*this, trunk, 32);
  coarse = AddFlatProjection(*this, halved, 8);
  global = AddGlobalFeature(*this, halved, 128);
  features = AddConcat(*this, {fine, coarse, global}, /*axis=*/1);
  const GraphBlob embedding = AddFullyConnected(*this, features, 51);

  const GraphBlob visFine = AddFlatProjection(*this, trunk, 1);
  halved = AddDownsampling(*this, trunk, 4);
  coarse = AddFlatProjection(*this, halved, 1);
  global = AddFlatten(*this, AddGlobalFeature(*this, halved, 16));
  // This group is much smaller: 14 * 14 = 196, 7 * 7 = 49 and 16 make 261 entries.
  features = AddConcat(*this, {visFine, coarse, global}, /*axis=*/1);
  const GraphBlob visLogits = AddFullyConnected(*this, features, 88);

  // In-place activation is fine for these two blobs because nothing else reads the logits.
  constexpr ActivationParams kSigmoid{.activationType = ACTIVATION_Sigmoid, .inPlace = true};
  const GraphBlob conf = AddActivation(*this, confLogits, kSigmoid);
  const GraphBlob vis = AddActivation(*this, visLogits, kSigmoid);

  AddGraphOutput(*this, "landmark", landmark, LAYOUT_NC);
  AddGraphOutput(*this, "conf", conf, LAYOUT_NC);
  AddGraphOutput(*this, "embedding", embedding, LAYOUT_NC);
  AddGraphOutput(*this, "pose", pose, LAYOUT_NC);
  AddGraphOutput(*this, "vis", vis, LAYOUT_NC);
}

GraphBlob LandmarkNetDescriptor::AddInvertedResidualBlock(const GraphBlob& input,
                                                          const Block& block) {
  // The width follows the input: 32 channels with an expansion of 4 give 128, which the projection
  // then reduces to `channels`.
  const GraphBlob expanded =
      AddConv(*this, input,
              {.channels = input.Channels() * block.expansion, .activation = ACTIVATION_ReLU6});
  return AddDepthwiseBlock(*this, expanded,
                           {.channels = block.channels,
                            .stride = block.stride,
                            .addend = block.residual ? input.name : ""});
}

}  // namespace ns_qim
