/*
 * Builds one time step of a recurrent chain whose state lives outside the graph. The incoming h
 * and c are stacked into one tensor, and views cut out the slice that belongs to each stage. Each
 * LSTM writes its final state to a memory blob of its own; at the end these are joined in stage
 * order and split into h and c again. The stacked tensor must exist before the first state view,
 * because the views refer to it by name.
 */
#include "graph/descriptors/lipsync_net_descriptor.h"

#include <memory>
#include <vector>

namespace ns_qim {
namespace {

// Axes of a state tensor, {1, 1, 2, 1, width}: h or c, and the channel.
constexpr uint32_t kStateAxis = 2;
constexpr uint32_t kChannelAxis = 4;

// `shape` is the size of the window and `offsets` its start on each of the five axes.
GraphBlob AddView(NetDescriptor& graph, const std::string& input, const Shape& shape,
                  const std::vector<int32_t>& offsets) {
  return {AddNumbered<ViewLayer>(graph, input, shape, offsets, LAYOUT_LDSNC), shape};
}

}  // namespace

LipsyncNetDescriptor::LipsyncNetDescriptor() {
  const Shape halfState{1, 1, 1, 1, stateSize};
  GraphBlob x = AddGraphInput(*this, "viseme", {1, 1, visemeCount}, LAYOUT_TNC);
  const GraphBlob h = AddGraphInput(*this, "h", halfState, LAYOUT_LDSNC);
  const GraphBlob c = AddGraphInput(*this, "c", halfState, LAYOUT_LDSNC);
  stateTensorName = AddConcat(*this, {h, c}, kStateAxis).name;

  std::vector<GraphBlob> memories;
  for (int32_t stage = 0; stage < stageCount; ++stage) {
    // The memory blobs have fixed names of their own, so they use up none of the generated ones.
    const GraphBlob& memory = memories.emplace_back(StateMemory(stage));
    AddLayer(std::make_unique<MemoryLayer>(memory.name, memory.shape, LAYOUT_LDSNC));
  }

  std::array<GraphBlob, encoderStageCount> encoded;
  for (int32_t stage = 0; stage < encoderStageCount; ++stage) {
    x = AddLstm(stage, x, AddStateView(stage));
    encoded[stage] = x;
  }

  x = AddRecurrentBlock(x, encoderStageCount);

  // A decoder stage adds the state of its mirror image to its own, and likewise the output.
  for (int32_t stage = encoderStageCount + blockStageCount; stage < stageCount; ++stage) {
    // Of 13 stages, 11 pairs with 1 (width 32) and 12 with 0 (width 16), so both sums get equal
    // shapes.
    const int32_t mirror = stageCount - 1 - stage;
    // Separate statements fix the order of the two views. As arguments of one call they could be
    // evaluated either way round, and their names could swap.
    const GraphBlob own = AddStateView(stage);
    const GraphBlob mirrored = AddStateView(mirror);
    x = AddLstm(stage, x, AddSum(*this, own, mirrored));
    x = AddSum(*this, x, encoded[mirror]);
  }

  x = AddReshape(*this, x, {1, stageWidths.back()}, LAYOUT_TNC, LAYOUT_NC);
  AddGraphOutput(*this, "bs", AddFullyConnected(*this, x, bsCount), LAYOUT_NC);

  const std::string next = AddConcat(*this, memories, kChannelAxis).name;
  AddGraphOutput(*this, "h_out", AddView(*this, next, halfState, {0, 0, 0, 0, 0}), LAYOUT_LDSNC);
  // Index 1 on the state axis picks c, matching the order in which h and c were stacked.
  AddGraphOutput(*this, "c_out", AddView(*this, next, halfState, {0, 0, 1, 0, 0}), LAYOUT_LDSNC);
}

GraphBlob LipsyncNetDescriptor::StateMemory(int32_t stage) {
  // The memory layer and the LSTM that fills it both take the name from here, which is what ties
  // them together.
  return {"h_c_dst_" + std::to_string(stage), {1, 1, 2, 1, stageWidths[stage]}};
}

GraphBlob LipsyncNetDescriptor::AddStateView(int32_t stage) {
  // The widths of all earlier stages add up to the offset: stage 0 starts at 0 and stage 3 at 16 +
  // 32 + 64 = 112.
  const int32_t offset = std::accumulate(stageWidths.begin(), stageWidths.begin() + stage, 0);
  return AddView(*this, stateTensorName, StateMemory(stage).shape, {0, 0, 0, 0, offset});
}

GraphBlob LipsyncNetDescriptor::AddLstm(int32_t stage, const GraphBlob& input,
                                        const GraphBlob& initialState) {
  const RNNParams params{.stateIn = initialState.name,
                         .stateOut = StateMemory(stage).name,
                         .inputSize = static_cast<uint32_t>(input.shape.back()),
                         .hiddenSize = static_cast<uint32_t>(stageWidths[stage])};
  return {AddNumbered<RNNLayer>(*this, input.name, params), {1, 1, stageWidths[stage]}};
}

// Every stage after the first is residual, and starts from its own incoming state plus the mean of
// the incoming states of the block's earlier stages.
GraphBlob LipsyncNetDescriptor::AddRecurrentBlock(const GraphBlob& input, int32_t firstStage) {
  GraphBlob stateSum = AddStateView(firstStage);
  // The first stage has no residual sum, as it widens 32 channels to 64.
  GraphBlob output = AddLstm(firstStage, input, stateSum);
  for (int32_t earlier = 1; earlier < blockStageCount; ++earlier) {
    const int32_t stage = firstStage + earlier;
    const GraphBlob own = AddStateView(stage);
    // With `earlier` = 4 the sum of four states is scaled by 0.25. The sum is read again below, so
    // this step must not overwrite it.
    const GraphBlob mean = AddActivation(
        *this, stateSum,
        {.activationType = ACTIVATION_Linear, .alpha = 1.0F / static_cast<float>(earlier)});
    const GraphBlob step = AddLstm(stage, output, AddSum(*this, mean, own));
    // The last round skips this, since no later stage would read the sum.
    if (earlier + 1 < blockStageCount) stateSum = AddSum(*this, stateSum, own);
    output = AddSum(*this, output, step);
  }
  return output;
}

}  // namespace ns_qim
