// The average over windows that tile an image without overlap or padding (kernel == stride), as
// where a mask is shrunk by whole factors, or over the whole image, channels last. The rows of
// each band of windows are summed first, a whole row a vector at a time, then the columns of each
// window. The library's pooling spreads its vectors over the channels, which for a plane of one
// channel leaves seven lanes in eight idle, and over a small image of many channels, as in the
// squeeze of an excitation block, costs more in its call than in its sums.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// X (N, H, W, C) in memory, windows of kh x kw, the result (N, outH, outW, C) with outH * kh <= H
// and outW * kw <= W; rows and columns beyond the last whole window are not read.
struct TileGeometry {
  int64_t images = 0;
  int64_t height = 0;
  int64_t width = 0;
  int64_t channels = 0;
  int64_t kernelHeight = 0;
  int64_t kernelWidth = 0;
  int64_t outHeight = 0;
  int64_t outWidth = 0;
};

// Whether this processor runs the step (AVX2).
bool HasTileAverage();

// The sums of the first `count` floats of `rows` rows that lie `stride` floats apart.
void SumRows(const float* x, int64_t rows, int64_t stride, int64_t count, float* sums);

std::unique_ptr<Step> TileAverageStep(const TileGeometry& geometry, PrepareContext& context);

}  // namespace ns_qim::runtime
