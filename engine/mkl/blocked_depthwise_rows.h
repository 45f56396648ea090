// The loops of the engine's 3 x 3 depthwise convolution over blocks of channels (see
// mkl_blocked_depthwise.h).
#pragma once

#include <cstdint>

namespace ns_qim {

constexpr int64_t kDepthwiseBlock = 8;  // Channels of a block.

struct BlockedDepthwiseGeometry {
  int64_t planes;  // Batch times blocks.
  int64_t blocks;
  int64_t inRows;
  int64_t inColumns;
  int64_t outRows;
  int64_t outColumns;
  int64_t stride;    // 1 or 2, on both axes.
  int64_t dilation;  // On both axes, and the padding before each.
  float low;         // The clamp of the activation.
  float high;
};

// `source` and `result` {batch, blocks, rows, columns, 8}; `weights` {blocks, 3, 3, 8}; `bias`
// {blocks, 8}, zero where the layer has none; `zeros` a source row of zeros, which stands for
// the padding above and below; `addend` null or in the layout of `result`, which receives the sum
// of the activated result and the addend.
struct BlockedDepthwiseOperands {
  const float* source;
  const float* weights;
  const float* bias;
  const float* zeros;
  const float* addend;
  float* result;
};

using BlockedDepthwiseFunction = void(const BlockedDepthwiseGeometry& geometry,
                                      const BlockedDepthwiseOperands& operands);

// The processor's best form.
BlockedDepthwiseFunction* BlockedDepthwise();

}  // namespace ns_qim
