/*
 * Provides the portable mask filters, picks the mask table for a processor and fills the borders
 * that the 3 x 3 filters read. InitMaskKernels starts from the portable table, so all slots are
 * filled even without vector support. The filters read one pixel outside their area, so a border
 * of at least one has to be valid before they run.
 */
#include "kernels/mask_kernels.h"

#include <algorithm>
#include <cstring>

#include "base/tensor.h"
#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

// MaxFilter3x3C works in strips of this many columns, so that its rows fit on the stack whatever
// the width.
constexpr int32_t kStripWidth = 1920;

void HorizontalMaxima(uint8_t* dst, const uint8_t* src, int32_t w) {
  for (int32_t x = 0; x < w; ++x) dst[x] = std::max({src[x - 1], src[x], src[x + 1]});
}

void MaxFilterStrip(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                    int32_t w, int32_t h) {
  uint8_t ring[3][kStripWidth];
  HorizontalMaxima(ring[0], src - srcStride, w);
  HorizontalMaxima(ring[1], src, w);
  for (int32_t y = 0; y < h; ++y) {
    // Row y + 1 replaces row y - 2, so the ring holds rows y - 1 to y + 1. At y = 1, row 2 goes to
    // slot 0 over row -1. The slots' order does not matter to a maximum.
    HorizontalMaxima(ring[(y + 2) % 3], src + (y + 1) * srcStride, w);
    uint8_t* out = dst + y * dstStride;
    for (int32_t x = 0; x < w; ++x) out[x] = std::max({ring[0][x], ring[1][x], ring[2][x]});
  }
}

}  // namespace

void BoxFilter3x3C(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                   int32_t w, int32_t h) {
  const auto sumOfThree = [](const uint8_t* centre) { return centre[-1] + centre[0] + centre[1]; };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* centre = src + y * srcStride + x;
      const int sum =
          sumOfThree(centre - srcStride) + sumOfThree(centre) + sumOfThree(centre + srcStride);
      // Nine pixels of 255 give 2295 * 7296 >> 16 = 255, so the result fits a byte without
      // saturation.
      dst[y * dstStride + x] = static_cast<uint8_t>((sum * kBoxScale) >> 16);
    }
  }
}

void MaxFilter3x3C(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                   int32_t w, int32_t h) {
  // MaxFilterStrip reads two rows before its loop tests h.
  if (h < 1) return;
  // A width of 4000 gives strips of 1920, 1920 and 160 columns. Each reads its side neighbours
  // from the source, so the seams do not show.
  for (int32_t rest = w; rest > 0; rest -= kStripWidth) {
    const int32_t x = w - rest;
    MaxFilterStrip(dst + x, dstStride, src + x, srcStride, std::min(rest, kStripWidth), h);
  }
}

void TemporalBlendC(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  const int64_t count = int64_t{w} * h;
  for (int64_t i = 0; i < count; ++i) {
    if (cur[i] < kFirstUndecided || cur[i] > kLastUndecided) continue;
    const int sum = kBlendWeights.previous * prev[i] + kBlendWeights.current * cur[i];
    cur[i] = static_cast<uint8_t>((sum * kBlendWeights.scale) >> 16);
  }
}

constinit const MaskKernelTable kMaskKernelsPortable = {BoxFilter3x3C, MaxFilter3x3C,
                                                        TemporalBlendC};

void InitMaskKernels(MaskKernelTable* table, uint32_t cpuFeatures) {
  *table = kMaskKernelsPortable;
#if defined(__x86_64__)
  // Later assignments replace the whole table, unlike the slot-by-slot overlay of the image
  // kernels.
  if (cpuFeatures & kCpuSse2) *table = kMaskKernelsSse2;
  if (cpuFeatures & kCpuAvx2) *table = kMaskKernelsAvx2;
#else
  if (cpuFeatures & kCpuNeon) *table = kMaskKernelsNeon;
#endif
}

// The stride has to be at least w + 2 * border, or the right border of one row would run into the
// left border of the next.
void ReplicateBorder(const MaskKernelTable* /*table*/, uint8_t* origin, int32_t w, int32_t h,
                     intptr_t stride, int32_t border) {
  if (border < 1 || !origin || w < 1 || h < 1) return;

  uint8_t* lastRow = origin + (h - 1) * stride;
  for (int32_t distance = 1; distance <= border; ++distance) {
    BoundedCopy(origin - distance * stride, origin, w);
    BoundedCopy(lastRow + distance * stride, lastRow, w);
  }
  // Runs after the rows above and below are copied, because it also widens those rows: the corners
  // take their value from the copied end pixels.
  for (int32_t y = -border; y < h + border; ++y) {
    uint8_t* row = origin + y * stride;
    std::memset(row - border, row[0], border);
    std::memset(row + w, row[w - 1], border);
  }
}

}  // namespace ns_qim
