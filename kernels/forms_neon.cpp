#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"
#include "kernels/mask_kernels.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
#include "kernels/simd/alpha.h"
#include "kernels/simd/integral_image.h"
#include "kernels/simd/key_mask.h"
#include "kernels/simd/plane_arithmetic.h"
#include "kernels/simd/reductions.h"
#include "kernels/simd/temporal_blend.h"
#include "kernels/simd/tone_curves.h"
#include "kernels/simd/weighted_filter.h"
#include "kernels/simd/window_filters.h"

namespace ns_qim {

using namespace neon;

void BoxFilter3x3Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Box<kBoxScale>>(dst, dstStride, src, srcStride, w, h);
}

void BoxFilter3x3AltNeon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                         int32_t w, int32_t h) {
  Filter3x3<Box<kBoxScale>>(dst, dstStride, src, srcStride, w, h);
}

void MaxFilter3x3Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Maximum>(dst, dstStride, src, srcStride, w, h);
}

void MinFilter3x3Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Minimum>(dst, dstStride, src, srcStride, w, h);
}

void TemporalBlendNeon(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  TemporalBlend<kBlendWeights>(prev, cur, w, h);
}

void TemporalBlend7To3Neon(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  TemporalBlend<BlendWeights{7, 3, 6553}>(prev, cur, w, h);
}

void BoxFilter3x3InPlaceNeon(uint8_t* scratch, uint8_t* plane, intptr_t /*ignored*/, int32_t w,
                             int32_t h) {
  BoxFilterInPlace(scratch, plane, w, h);
}

void StretchContrastNeon(uint8_t* buffer, int32_t w, int32_t h) { StretchContrast(buffer, w, h); }

void StretchContrastGain2Neon(uint8_t* buffer, int32_t w, int32_t h) {
  ApplyRamp<2, 128, 0>(buffer, w, h);
}

void WeightedFilter5HNeon(const uint8_t* src, uint8_t* dst, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterH(src, dst, weights, w, h);
}

void WeightedFilter5VNeon(uint8_t* dst, const uint8_t* src, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterV(dst, src, weights, w, h);
}

void KeyMaskI420Neon(uint8_t* mask, intptr_t maskStride, const uint8_t* luma, const uint8_t* u,
                     const uint8_t* v, intptr_t yStride, int32_t w, int32_t h) {
  KeyMask(mask, maskStride, luma, u, v, yStride, w, h);
}

void Erode3x3Block32x16Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<1>(dst, dstStride, src, srcStride);
}

void Erode5x5Block32x16Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<2>(dst, dstStride, src, srcStride);
}

void Erode7x7Block32x16Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<3>(dst, dstStride, src, srcStride);
}

uint32_t CombinePlanes3Neon(uint8_t* dst, intptr_t dstStride, const uint8_t* a, intptr_t aStride,
                            const uint8_t* b, intptr_t bStride, const uint8_t* c, intptr_t cStride,
                            const float* k, int32_t w, int32_t h) {
  return CombinePlanes(dst, dstStride, a, aStride, b, bStride, c, cStride, k, w, h);
}

uint32_t SumPlaneNeon(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumPlane(src, stride, w, h);
}

uint32_t SumSquaresNeon(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumSquares(src, stride, w, h);
}

uint32_t SumProductsNeon(const uint8_t* a, intptr_t aStride, const uint8_t* b, intptr_t bStride,
                         int32_t w, int32_t h) {
  return SumPlaneProducts(a, aStride, b, bStride, w, h);
}

uint32_t AbsDeviationNeon(uint16_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                          uint8_t reference, int32_t w, int32_t h) {
  return AbsDeviation(dst, dstStride, src, srcStride, reference, w, h);
}

void IntegralImageNeon(uint32_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                       int32_t w, int32_t h) {
  IntegralImage(dst, dstStride, src, srcStride, w, h);
}

void CompressHighlightsNeon(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  CompressHighlights(plane, stride, w, h);
}

void ExpandHighlightsNeon(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  ExpandHighlights(plane, stride, w, h);
}

void ApplyLevelsNeon(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
                     const uint16_t* gain) {
  if (w < kBytes) return;
  ApplyLevels(plane, stride, w, h, Broadcast<U8>(*black),
              Broadcast<U16>(uint16_t(LoadWord<2>(gain))));
}

// Rounds the single-precision quotient, which differs from DivideRounded next to a half.
static S32 RoundQuotient(S32 dividend, S32 divisor) {
  return Round(ToFloat(dividend) / ToFloat(divisor));
}

void CompositeOverI420Neon(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha,
                           intptr_t dstStride, const uint8_t* srcY, const uint8_t* srcU,
                           const uint8_t* srcV, const uint8_t* srcAlpha, intptr_t srcStride,
                           int32_t w, int32_t h) {
  CompositeOver<RoundQuotient>(dstY, dstU, dstV, dstAlpha, dstStride, srcY, srcU, srcV, srcAlpha,
                               srcStride, w, h);
}

void UnpremultiplyNeon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                       int32_t w, int32_t h) {
  Unpremultiply(dst, dstStride, src, srcStride, w, h);
}

void AddPlaneNeon(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                  int32_t w, int32_t h) {
  AddPlane(dst, dstStride, src, srcStride, w, h);
}

}  // namespace ns_qim
