#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"
#include "kernels/mask_kernels.h"

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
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

using namespace sse2;

void BoxFilter3x3Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Box<kBoxScale>>(dst, dstStride, src, srcStride, w, h);
}

void MaxFilter3x3Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Maximum>(dst, dstStride, src, srcStride, w, h);
}

void MinFilter3x3Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Minimum>(dst, dstStride, src, srcStride, w, h);
}

void TemporalBlendSse2(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  TemporalBlend<kBlendWeights>(prev, cur, w, h);
}

void StretchContrastSse2(uint8_t* buffer, int32_t w, int32_t h) { StretchContrast(buffer, w, h); }

void WeightedFilter5HSse2(const uint8_t* src, uint8_t* dst, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterH(src, dst, weights, w, h);
}

void WeightedFilter5VSse2(uint8_t* dst, const uint8_t* src, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterV(dst, src, weights, w, h);
}

void KeyMaskI420Sse2(uint8_t* mask, intptr_t maskStride, const uint8_t* luma, const uint8_t* u,
                     const uint8_t* v, intptr_t yStride, int32_t w, int32_t h) {
  KeyMask(mask, maskStride, luma, u, v, yStride, w, h);
}

void Erode3x3Block32x16Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<1>(dst, dstStride, src, srcStride);
}

void Erode5x5Block32x16Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<2>(dst, dstStride, src, srcStride);
}

void Erode7x7Block32x16Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<3>(dst, dstStride, src, srcStride);
}

uint32_t CombinePlanes3Sse2(uint8_t* dst, intptr_t dstStride, const uint8_t* a, intptr_t aStride,
                            const uint8_t* b, intptr_t bStride, const uint8_t* c, intptr_t cStride,
                            const float* k, int32_t w, int32_t h) {
  return CombinePlanes(dst, dstStride, a, aStride, b, bStride, c, cStride, k, w, h);
}

uint32_t SumPlaneSse2(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumPlane(src, stride, w, h);
}

uint32_t SumSquaresSse2(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumSquares(src, stride, w, h);
}

uint32_t SumProductsSse2(const uint8_t* a, intptr_t aStride, const uint8_t* b, intptr_t bStride,
                         int32_t w, int32_t h) {
  return SumPlaneProducts(a, aStride, b, bStride, w, h);
}

uint32_t AbsDeviationSse2(uint16_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                          uint8_t reference, int32_t w, int32_t h) {
  return AbsDeviation(dst, dstStride, src, srcStride, reference, w, h);
}

void IntegralImageSse2(uint32_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                       int32_t w, int32_t h) {
  IntegralImage(dst, dstStride, src, srcStride, w, h);
}

void ZeroWhereMaskSse2(uint8_t* plane, intptr_t stride, const uint8_t* mask, intptr_t maskStride,
                       int32_t w, int32_t h) {
  ZeroWhereMask(plane, stride, mask, maskStride, w, h);
}

void CompressHighlightsSse2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  CompressHighlights(plane, stride, w, h);
}

void ExpandHighlightsSse2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  ExpandHighlights(plane, stride, w, h);
}

void ApplyLevelsSse2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
                     const uint16_t* gain) {
  ApplyLevels(plane, stride, w, h, Load(black), Load<U16>(gain));
}

void UnpremultiplySse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                       int32_t w, int32_t h) {
  Unpremultiply(dst, dstStride, src, srcStride, w, h);
}

void AddPlaneSse2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                  int32_t w, int32_t h) {
  AddPlane(dst, dstStride, src, srcStride, w, h);
}

}  // namespace ns_qim

QIM_END_TARGET
