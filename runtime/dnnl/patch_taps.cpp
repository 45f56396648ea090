#include <algorithm>

#include "runtime/dnnl/patch_product.h"

namespace ns_qim::runtime {
namespace {

// The results [first, last) of one axis whose tap `k` reads the source: those o with
// 0 <= o * stride - pad + k * dilation < size.
struct Span {
  int64_t first = 0;
  int64_t last = 0;
};

Span SpanOf(int64_t k, int64_t results, int64_t size, int64_t stride, int64_t dilation,
            int64_t pad) {
  const int64_t offset = k * dilation - pad;  // Source place of result 0.
  // Rounding up a quotient of a non-negative dividend.
  const int64_t first = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  const int64_t last = size - offset <= 0 ? 0 : (size - offset - 1) / stride + 1;
  return {.first = std::min(first, results), .last = std::clamp<int64_t>(last, 0, results)};
}

}  // namespace

std::vector<PatchTap> LiveTapsOf(const PatchGeometry& g) {
  std::vector<PatchTap> taps;
  for (int64_t ky = 0; ky < g.kernelHeight; ++ky) {
    const Span rows = SpanOf(ky, g.outHeight, g.inHeight, g.strideY, g.dilationY, g.padTop);
    if (rows.first >= rows.last) continue;
    for (int64_t kx = 0; kx < g.kernelWidth; ++kx) {
      const Span columns = SpanOf(kx, g.outWidth, g.inWidth, g.strideX, g.dilationX, g.padLeft);
      if (columns.first >= columns.last) continue;
      taps.push_back({.tap = ky * g.kernelWidth + kx,
                      .top = rows.first,
                      .bottom = rows.last,
                      .left = columns.first,
                      .right = columns.last});
    }
  }
  return taps;
}

}  // namespace ns_qim::runtime
