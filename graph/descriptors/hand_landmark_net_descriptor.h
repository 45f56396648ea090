#pragma once

#include <cstdint>

#include "graph/descriptors/building_blocks.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Hand landmarks: "inputs" (3x112x112) to "coords" (42) and "score" (1, not squashed). Takes
// 355,564 weights.
class HandLandmarkNetDescriptor : public NetDescriptor {
 public:
  HandLandmarkNetDescriptor();

 private:
  struct Block {
    int32_t expandChannels = 0;
    int32_t channels = 0;
    int32_t stride = 1;
    bool residual = false;
  };
  GraphBlob AddInvertedResidualBlock(const GraphBlob& input, const Block& block);
};

}  // namespace ns_qim
