#pragma once

#include <array>
#include <cstdint>
#include <numeric>
#include <string>

#include "graph/descriptors/building_blocks.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Lip sync: one step of a chain of 13 LSTM stages, from "viseme" (15) to "bs" (14). The caller
// carries the state, feeding "h_out" and "c_out" (672 each) back as "h" and "c"; in all four the
// stages' slices lie side by side. Takes 313,134 weights.
class LipsyncNetDescriptor : public NetDescriptor {
 public:
  LipsyncNetDescriptor();

 private:
  static constexpr int32_t visemeCount = 15;
  static constexpr int32_t bsCount = 14;
  // An encoder, a block of equal stages, and a decoder that mirrors the encoder.
  static constexpr std::array stageWidths{16, 32, 64, 64, 64, 64, 64, 64, 64, 64, 64, 32, 16};
  static constexpr int32_t stageCount = stageWidths.size();
  static constexpr int32_t blockStageCount = 9;
  static constexpr int32_t encoderStageCount = (stageCount - blockStageCount) / 2;
  static constexpr int32_t stateSize = std::accumulate(stageWidths.begin(), stageWidths.end(), 0);

  // Where the stage's LSTM leaves its final state.
  static GraphBlob StateMemory(int32_t stage);

  // The stage's slice of the incoming state.
  GraphBlob AddStateView(int32_t stage);
  GraphBlob AddLstm(int32_t stage, const GraphBlob& input, const GraphBlob& initialState);
  GraphBlob AddRecurrentBlock(const GraphBlob& input, int32_t firstStage);

  std::string stateTensorName;  // "h" stacked on "c".
};

}  // namespace ns_qim
