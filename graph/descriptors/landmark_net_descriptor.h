#pragma once

#include <cstdint>

#include "graph/descriptors/building_blocks.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Face landmarks: "input_1" (3x112x112) to "landmark" (176), "conf" (2), "embedding" (51),
// "pose" (6) and "vis" (88). Takes 765,899 weights.
class LandmarkNetDescriptor : public NetDescriptor {
 public:
  LandmarkNetDescriptor();

 private:
  struct Block {
    int32_t expansion = 1;  // A factor of the input's channels.
    int32_t channels = 0;
    int32_t stride = 1;
    bool residual = false;
  };
  GraphBlob AddInvertedResidualBlock(const GraphBlob& input, const Block& block);
};

}  // namespace ns_qim
