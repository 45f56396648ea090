#pragma once

#include <cstdint>

#include "kernels/mask_kernels.h"

// The kernel library beyond the mask-filter table, kept although no method calls it. Kernels check
// no argument, allocate nothing, need no alignment and touch nothing outside the stated area.
// Strides count elements of their own plane, and totals wrap modulo 2^32. A block is 16 bytes, or
// 32 in the AVX2 forms.

namespace ns_qim {

// Smooths a contiguous plane whose edges repeat outwards, to (sum * 7282) >> 16, which at times is
// one less than the table's box filter gives. Scratch, of the same size, also ends up with the
// result. w is a multiple of half a block and at least a block; h is even and at least 4.
using BoxFilterInPlaceKernel = void(uint8_t* scratch, uint8_t* plane, intptr_t ignored, int32_t w,
                                    int32_t h);

// A fixed ramp over w * h bytes in whole blocks: (53 * v - 6144) / 16, or 2 * v - 128 in the Gain2
// form, saturated.
using StretchKernel = void(uint8_t* buffer, int32_t w, int32_t h);

// The two passes of a 5 x 5 average in which every pixel has its own weight, of at most 257. All
// planes but the vertical pass's destination have a border of two cells, and the pointers address
// its top left cell. w is a multiple of 4. Mind that the horizontal pass takes its source first.
using WeightedFilterHKernel = void(const uint8_t* src, uint8_t* dst, const uint16_t* weights,
                                   int32_t w, int32_t h);
using WeightedFilterVKernel = void(uint8_t* dst, const uint8_t* src, const uint16_t* weights,
                                   int32_t w, int32_t h);

// A mask at chroma resolution: 0 where U + V < 78, or where U, V and the darkest of the four luma
// samples are all below 78; elsewhere 255. w is a multiple of 16; h and yStride are even.
using KeyMaskKernel = void(uint8_t* mask, intptr_t maskStride, const uint8_t* luma,
                           const uint8_t* u, const uint8_t* v, intptr_t yStride, int32_t w,
                           int32_t h);

// The minimum over a square window for 32 x 16 pixels. The source is read half a window further on
// every side and must not overlap the destination.
using ErodeBlockKernel = void(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                              intptr_t srcStride);

// a * k[0] + b * k[1] + c * k[2] + k[3], truncated and saturated, with results below 8 cleared.
// Returns the total written. w is even; dst may be one of the sources. NEON fuses the second and
// third multiplication with their additions.
using CombineKernel = uint32_t(uint8_t* dst, intptr_t dstStride, const uint8_t* a, intptr_t aStride,
                               const uint8_t* b, intptr_t bStride, const uint8_t* c,
                               intptr_t cStride, const float* k, int32_t w, int32_t h);

// w and h are even.
using SumKernel = uint32_t(const uint8_t* src, intptr_t stride, int32_t w, int32_t h);
using SumProductsKernel = uint32_t(const uint8_t* a, intptr_t aStride, const uint8_t* b,
                                   intptr_t bStride, int32_t w, int32_t h);

// Writes |src - reference| and returns its total. w is even.
using AbsDeviationKernel = uint32_t(uint16_t* dst, intptr_t dstStride, const uint8_t* src,
                                    intptr_t srcStride, uint8_t reference, int32_t w, int32_t h);

// A summed-area table of any size. It continues the row above dst, which the caller fills.
using IntegralKernel = void(uint32_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride, int32_t w, int32_t h);

// Clears the plane where the mask is 255. w is even; a last odd row is left as it is.
using ZeroWhereMaskKernel = void(uint8_t* plane, intptr_t stride, const uint8_t* mask,
                                 intptr_t maskStride, int32_t w, int32_t h);

// Lowers or raises each v above 128 by (v - 128)^2 / 512. w is at least a block.
using HighlightKernel = void(uint8_t* plane, intptr_t stride, int32_t w, int32_t h);

// (v - black) * gain / 64, saturated; the product must fit 16 bits and w is at least a block. On
// x86-64 black has an entry per byte of a block, and gain eight entries for every 16 bytes, each
// serving bytes j and j + 8. The NEON form reads one value of each and skips narrower planes.
using LevelsKernel = void(uint8_t* plane, intptr_t stride, int32_t w, int32_t h,
                          const uint8_t* black, const uint16_t* gain);

// Source over destination with straight colour; full coverage would be an alpha of 256. Luma and
// alpha share a stride and chroma has half of it. w is even; a last odd row is left as it is.
using CompositeKernel = void(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha,
                             intptr_t dstStride, const uint8_t* srcY, const uint8_t* srcU,
                             const uint8_t* srcV, const uint8_t* srcAlpha, intptr_t srcStride,
                             int32_t w, int32_t h);

// 256 * colour / alpha, saturated, for pixels of four bytes with alpha last. w counts pixels and is
// at least 4. The planes must not overlap.
using UnpremultiplyKernel = void(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                 intptr_t srcStride, int32_t w, int32_t h);

// dst += src modulo 256. w is at least a block.
using AddPlaneKernel = void(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride, int32_t w, int32_t h);

// One slot per kernel. A table of one instruction set leaves empty the kernels it has no form of.
struct ImageKernels {
  // With the mask filters' arguments. The minimum filter has the box filter's sizes, and the second
  // box filter works in blocks of 16 columns, for w >= 16. The second blend always weighs 7 to 3,
  // with the scale 6553; only arm64 has it.
  Filter3x3Kernel* MinFilter3x3 = nullptr;
  Filter3x3Kernel* BoxFilter3x3By16 = nullptr;
  TemporalBlendKernel* TemporalBlend7To3 = nullptr;

  BoxFilterInPlaceKernel* BoxFilter3x3InPlace = nullptr;
  StretchKernel* StretchContrast = nullptr;
  StretchKernel* StretchContrastGain2 = nullptr;
  WeightedFilterHKernel* WeightedFilter5H = nullptr;
  WeightedFilterVKernel* WeightedFilter5V = nullptr;
  KeyMaskKernel* KeyMaskI420 = nullptr;
  ErodeBlockKernel* Erode3x3Block32x16 = nullptr;
  ErodeBlockKernel* Erode5x5Block32x16 = nullptr;
  ErodeBlockKernel* Erode7x7Block32x16 = nullptr;
  CombineKernel* CombinePlanes3 = nullptr;
  SumKernel* SumPlane = nullptr;
  SumKernel* SumSquares = nullptr;
  SumProductsKernel* SumProducts = nullptr;
  AbsDeviationKernel* AbsDeviation = nullptr;
  IntegralKernel* IntegralImage = nullptr;
  ZeroWhereMaskKernel* ZeroWhereMask = nullptr;
  HighlightKernel* CompressHighlights = nullptr;
  HighlightKernel* ExpandHighlights = nullptr;
  LevelsKernel* ApplyLevels = nullptr;
  CompositeKernel* CompositeOverI420 = nullptr;
  UnpremultiplyKernel* Unpremultiply = nullptr;
  AddPlaneKernel* AddPlane = nullptr;
};

// Each slot from the best instruction set that has a form of it: AVX2 (CpuFeatures bit 0x100) over
// SSE4.1 (0x8, which only compositing uses) over SSE2 (0x1), or NEON (0x20000). Slots without a
// form stay empty. Since the forms of one table may come from several sets, a caller keeps to the
// strictest sizes, and on x86-64 gives the levels 32 black points and 16 gains, of which the SSE2
// form reads half.
ImageKernels ChooseImageKernels(uint32_t cpuFeatures);

// The best set for the running processor, chosen on the first call.
const ImageKernels* GetImageKernels();

#if defined(__x86_64__)
extern const ImageKernels kImageKernelsSse2, kImageKernelsSse41, kImageKernelsAvx2;
#else
extern const ImageKernels kImageKernelsNeon;
#endif

}  // namespace ns_qim
