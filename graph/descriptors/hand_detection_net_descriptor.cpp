/*
 * Builds a fixed detection graph in the constructor; it appends layers and computes no results
 * itself. A backbone shrinks the image to maps of 24x40, 12x20 and 6x10 cells, a pyramid passes
 * features between them in both directions, and a head on each map yields three cell lists that
 * are then joined across the maps. Blobs travel from call to call as a name and a shape. Generated
 * names follow the call order, so moving a call changes which weights a layer receives.
 */
#include "graph/descriptors/hand_detection_net_descriptor.h"

#include <cstddef>

namespace ns_qim {
namespace {

// Doubles the size with one learnt 4x4 filter per channel.
GraphBlob AddUpsampling(NetDescriptor& graph, const GraphBlob& input) {
  // The size must agree with the parameters below: (n - 1) * 2 - 1 - 1 + 4 = 2n, so 6x10 becomes
  // 12x20 and can be summed with the next finer level.
  const Shape shape{input.shape[0], input.Channels(), 2 * input.Height(), 2 * input.Width()};
  const Deconv2dParams params{.kernel = {4, 4},
                              .strides = {2, 2},
                              .padsBegin = {1, 1},
                              .padsEnd = {1, 1},
                              .groups = static_cast<uint32_t>(input.Channels())};
  return {AddNumbered<Deconv2dLayer>(graph, input.name, input.shape, shape, params), shape};
}

// Lines the cells up along the height, where levels of different sizes can be joined.
GraphBlob AddCellList(NetDescriptor& graph, const GraphBlob& input) {
  // NCHW keeps a row's cells adjacent, so row 2, column 5 of a 24x40 map becomes entry 2 * 40 + 5
  // = 85.
  return AddReshape(graph, input,
                    {input.shape[0], input.Channels(), input.Height() * input.Width(), 1});
}

}  // namespace

HandDetectionNetDescriptor::HandDetectionNetDescriptor() {
  GraphBlob x = AddGraphInput(*this, "inputs", {1, 3, 192, 320}, LAYOUT_NCHW);

  x = AddSeparableConvBlock(x, {.channels = 16, .stride = 2});
  x = AddSeparableConvBlock(x, {.channels = 16});

  x = AddSeparableConvBlock(x, {.channels = 32, .stride = 2});
  x = AddSeparableConvBlock(x, {.channels = 32});

  x = AddSeparableConvBlock(x, {.channels = 64, .stride = 2});
  x = AddSeparableConvBlock(x, {.channels = 64});
  x = AddSeparableConvBlock(x, {.channels = 64});
  // Both the next stage and the pyramid read this blob, so it must not become an addend.
  const GraphBlob stride8 = AddMultiDilationBlock(x);

  x = AddSeparableConvBlock(stride8, {.channels = 128, .stride = 2});
  x = AddSeparableConvBlock(x, {.channels = 128});
  const GraphBlob stride16 = AddMultiDilationBlock(x);

  x = AddSeparableConvBlock(stride16, {.channels = 256, .stride = 2});
  const GraphBlob stride32 = AddSeparableConvBlock(x, {.channels = 256});

  std::vector<GraphBlob> scores;
  std::vector<GraphBlob> boxes;
  std::vector<GraphBlob> objectness;
  // The levels come back finest first, so in the joined lists strides 8, 16 and 32 take entries
  // 0-959, 960-1199 and 1200-1259.
  for (const GraphBlob& level : AddFeaturePyramid({stride8, stride16, stride32}, 128)) {
    const Detections detections = AddDetectionHead(level);
    scores.push_back(detections.scores);
    boxes.push_back(detections.boxes);
    objectness.push_back(detections.objectness);
  }

  // NHWC keeps the four values of a box together.
  AddGraphOutput(*this, "scores", AddConcat(*this, scores, /*axis=*/2), LAYOUT_NHWC);
  AddGraphOutput(*this, "bboxes", AddConcat(*this, boxes, /*axis=*/2), LAYOUT_NHWC);
  AddGraphOutput(*this, "objectness", AddConcat(*this, objectness, /*axis=*/2), LAYOUT_NHWC);
}

GraphBlob HandDetectionNetDescriptor::AddSeparableConvBlock(const GraphBlob& input,
                                                            const SeparableConv& block) {
  const GraphBlob filtered =
      AddDepthwise(*this, input, {.stride = block.stride, .activation = ACTIVATION_ReLU});
  return AddConv(
      *this, filtered,
      {.channels = block.channels, .activation = block.relu ? ACTIVATION_ReLU : ACTIVATION_None});
}

GraphBlob HandDetectionNetDescriptor::AddDilatedBranch(const GraphBlob& input,
                                                       const DilatedBranch& branch) {
  // The list must not be empty, because its first entry is read unconditionally.
  GraphBlob x =
      AddConv(*this, input, {.channels = branch.channels[0], .activation = ACTIVATION_ReLU});
  for (size_t i = 1; i < branch.channels.size(); ++i) {
    x = AddConv(
        *this, x,
        {.channels = branch.channels[i], .kernel = 3, .pad = 1, .activation = ACTIVATION_ReLU});
  }
  return AddDepthwise(*this, x, {.dilation = branch.dilation});
}

GraphBlob HandDetectionNetDescriptor::AddMultiDilationBlock(const GraphBlob& input) {
  const int32_t c = input.Channels();
  // With c = 64 the branches run through {16}, {16, 16} and {8, 12, 16} channels, so their join
  // has 48, which the closing 1x1 convolution widens to 64 again to match the addend.
  const GraphBlob narrow = AddDilatedBranch(input, {.channels = {c / 4}, .dilation = 1});
  const GraphBlob medium = AddDilatedBranch(input, {.channels = {c / 4, c / 4}, .dilation = 3});
  const GraphBlob wide =
      AddDilatedBranch(input, {.channels = {c / 8, 3 * (c / 16), c / 4}, .dilation = 5});
  const GraphBlob branches = AddConcat(*this, {narrow, medium, wide}, /*axis=*/1);
  // The input is added last, once the three branches have read it, since the addition may
  // overwrite it. Callers must go on with the result and not read the input again.
  return AddConv(*this, branches,
                 {.channels = c, .addend = input.name, .activation = ACTIVATION_ReLU});
}

std::vector<GraphBlob> HandDetectionNetDescriptor::AddFeaturePyramid(std::vector<GraphBlob> levels,
                                                                     int32_t channels) {
  const auto merge = [&](const GraphBlob& resized, const GraphBlob& level) {
    return AddSeparableConvBlock(AddSum(*this, resized, level), {.channels = channels});
  };

  // A sum needs equal shapes, so the 64, 128 and 256 channels are first brought to one width.
  for (GraphBlob& level : levels) {
    level = AddConv(*this, level, {.channels = channels, .activation = ACTIVATION_ReLU});
  }
  // Coarse to fine: 6x10 flows into 12x20, and that result into 24x40. The list must not be empty,
  // or the unsigned size() - 1 would wrap.
  for (size_t i = levels.size() - 1; i > 0; --i) {
    levels[i - 1] = merge(AddUpsampling(*this, levels[i]), levels[i - 1]);
  }
  // Fine to coarse, starting from the maps the loop above has already merged, so it has to run
  // second.
  for (size_t i = 1; i < levels.size(); ++i) {
    const GraphBlob halved =
        AddDepthwise(*this, levels[i - 1], {.stride = 2, .activation = ACTIVATION_ReLU});
    levels[i] = merge(halved, levels[i]);
  }
  return levels;
}

HandDetectionNetDescriptor::Detections HandDetectionNetDescriptor::AddDetectionHead(
    const GraphBlob& level) {
  const GraphBlob scores = AddSeparableConvBlock(level, {.channels = 1, .relu = false});
  const GraphBlob shared = AddDepthwise(*this, level, {.activation = ACTIVATION_ReLU});
  const GraphBlob boxes = AddConv(*this, shared, {.channels = 4});
  const GraphBlob objectness = AddConv(*this, shared, {.channels = 1});
  // Braced initializers are evaluated from left to right, which fixes the order in which the three
  // reshapes take their names.
  return {.scores = AddCellList(*this, scores),
          .boxes = AddCellList(*this, boxes),
          .objectness = AddCellList(*this, objectness)};
}

}  // namespace ns_qim
