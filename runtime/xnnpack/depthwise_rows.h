// The rows of a depthwise convolution, channels last, one filter of its own for each channel.
// The step above checks the geometry and walks the plane; these only compute one output row.
#pragma once

#include <cstdint>

#include "runtime/xnnpack/fused_activation.h"

namespace ns_qim::runtime::xnnpack {

// Everything about the convolution that stays the same from row to row. Sizes in floats.
struct DepthwiseGeometry {
  int64_t channels = 0;
  int64_t inputWidth = 0, outputWidth = 0;
  int64_t kernelHeight = 0, kernelWidth = 0;
  int64_t strideWidth = 1, dilationWidth = 1, padLeft = 0;
  // The output columns whose taps all lie inside the input row; may be empty.
  int64_t interiorBegin = 0, interiorEnd = 0;
  // Weights by blocks of four channels, then by tap, then by channel of the block, the last block
  // filled with zeros; one bias a channel, as many as the weights' blocks hold; and a row of
  // zeros as long as an input row and one block more (at least a pixel and a block), for kernel
  // rows in padding.
  const float* weights = nullptr;
  const float* bias = nullptr;
  const float* zeros = nullptr;
  FusedActivation activation;
};

// The kernels that these rows compute: 3 x 3 and 5 x 5.
bool DepthwiseRowFits(int64_t kernelHeight, int64_t kernelWidth);

// One output row. `rows` holds the input row that each kernel row reads, or null where that
// kernel row lies in padding; each row is `inputWidth` pixels of `channels` floats. The last
// block of channels may read a few floats past a row, as far as kReadSlack allows. `residual`,
// where not null, is a row of the output's size added to the activated results, and then the
// channels are whole blocks of four.
void DepthwiseRow(const DepthwiseGeometry& geometry, const float* const* rows, float* output,
                  const float* residual);

// The weights of an ONNX depthwise filter (channels, 1, height, width) in the order that
// DepthwiseGeometry::weights describes; `packed` holds PackedDepthwiseCount floats.
int64_t PackedDepthwiseCount(int64_t channels, int64_t taps);
void PackDepthwiseWeights(const float* weights, int64_t channels, int64_t taps, float* packed);

}  // namespace ns_qim::runtime::xnnpack
