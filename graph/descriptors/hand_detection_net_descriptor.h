#pragma once

#include <cstdint>
#include <vector>

#include "graph/descriptors/building_blocks.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Hand detection: "inputs" (3x192x320) to "scores" (1), "bboxes" (4) and "objectness" (1) for each
// of 1260 positions, the cells of the strides 8, 16 and 32 row by row. Takes 344,124 weights.
class HandDetectionNetDescriptor : public NetDescriptor {
 public:
  HandDetectionNetDescriptor();

 private:
  struct SeparableConv {
    int32_t channels = 0;
    int32_t stride = 1;
    bool relu = true;  // After the 1x1 convolution; the depthwise one always has it.
  };
  struct DilatedBranch {
    std::vector<int32_t> channels{};  // Of a 1x1 convolution, then of any number of 3x3 ones.
    int32_t dilation = 1;
  };
  // Each {N, C, cells, 1}.
  struct Detections {
    GraphBlob scores;
    GraphBlob boxes;
    GraphBlob objectness;
  };

  GraphBlob AddSeparableConvBlock(const GraphBlob& input, const SeparableConv& block);
  GraphBlob AddDilatedBranch(const GraphBlob& input, const DilatedBranch& branch);
  GraphBlob AddMultiDilationBlock(const GraphBlob& input);
  // Levels go finest first, each half the size of the one before.
  std::vector<GraphBlob> AddFeaturePyramid(std::vector<GraphBlob> levels, int32_t channels);
  Detections AddDetectionHead(const GraphBlob& level);
};

}  // namespace ns_qim
