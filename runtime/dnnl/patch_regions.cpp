/*
 * Cuts the result image into rectangles in which all windows meet the source at the same taps.
 * Whether a tap lands in the source is decided by row and column separately, so each axis is cut
 * into runs on its own and the regions are their cross product. Taps that some region meets get
 * consecutive slots, by which the regions then refer to them.
 */
#include <algorithm>

#include "runtime/dnnl/patch_product.h"

namespace ns_qim::runtime {
namespace {

// Consecutive results of one axis whose windows meet the source at the same taps of that axis.
struct Run {
  int64_t begin = 0;
  int64_t end = 0;
  std::vector<int64_t> taps;
};

// The runs tile [0, results) in order. With 5 results, size 5, kernel 3, stride, dilation and pad
// 1, they are [0, 1) with taps {1, 2}, [1, 4) with all three and [4, 5) with {0, 1}.
std::vector<Run> RunsOf(int64_t results, int64_t size, int64_t kernel, int64_t stride,
                        int64_t dilation, int64_t pad) {
  std::vector<Run> runs;
  std::vector<int64_t> live;
  for (int64_t o = 0; o < results; ++o) {
    live.clear();
    for (int64_t k = 0; k < kernel; ++k) {
      const int64_t at = o * stride - pad + k * dilation;
      if (at >= 0 && at < size) live.push_back(k);
    }
    if (!runs.empty() && runs.back().taps == live) {
      runs.back().end = o + 1;
    } else {
      runs.push_back({.begin = o, .end = o + 1, .taps = live});
    }
  }
  return runs;
}

}  // namespace

void PlanPatchRegions(PatchGeometry& g) {
  const std::vector<Run> rows =
      RunsOf(g.outHeight, g.inHeight, g.kernelHeight, g.strideY, g.dilationY, g.padTop);
  const std::vector<Run> columns =
      RunsOf(g.outWidth, g.inWidth, g.kernelWidth, g.strideX, g.dilationX, g.padLeft);
  // Which taps any region meets; only theirs are packed.
  std::vector<bool> met(static_cast<size_t>(g.kernelHeight * g.kernelWidth));
  for (const Run& row : rows) {
    for (const Run& column : columns) {
      for (const int64_t ky : row.taps) {
        for (const int64_t kx : column.taps) met[ky * g.kernelWidth + kx] = true;
      }
    }
  }
  // The -1 of an unmet tap never reaches a region, since regions look up just the taps marked
  // above.
  std::vector<int64_t> slotOf(met.size(), -1);
  g.taps.clear();
  for (size_t tap = 0; tap < met.size(); ++tap) {
    if (!met[tap]) continue;
    slotOf[tap] = static_cast<int64_t>(g.taps.size());
    g.taps.push_back(static_cast<int64_t>(tap));
  }
  g.regions.clear();
  for (const Run& row : rows) {
    for (const Run& column : columns) {
      // A run without taps still yields its region, with no slots, so the regions cover every
      // result.
      PatchRegion& region = g.regions.emplace_back(PatchRegion{.top = row.begin,
                                                               .bottom = row.end,
                                                               .left = column.begin,
                                                               .right = column.end,
                                                               .slots = {}});
      // Row-major over the kernel, so the slots increase.
      for (const int64_t ky : row.taps) {
        for (const int64_t kx : column.taps) {
          region.slots.push_back(slotOf[ky * g.kernelWidth + kx]);
        }
      }
    }
  }
}

}  // namespace ns_qim::runtime
