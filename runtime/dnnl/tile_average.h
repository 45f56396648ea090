// The average over windows that tile an image without overlap or padding (kernel == stride), as
// where a mask is shrunk by whole factors, channels last. The library's pooling spreads its
// vectors over the channels, which for a plane of one channel leaves seven lanes in eight idle;
// here the rows of each band of windows are summed first, a whole row a vector at a time.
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

std::unique_ptr<Step> TileAverageStep(const TileGeometry& geometry, PrepareContext& context);

}  // namespace ns_qim::runtime
