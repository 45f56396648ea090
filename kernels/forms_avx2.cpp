#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"
#include "kernels/mask_kernels.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
#include "kernels/simd/alpha.h"
#include "kernels/simd/key_mask.h"
#include "kernels/simd/plane_arithmetic.h"
#include "kernels/simd/reductions.h"
#include "kernels/simd/temporal_blend.h"
#include "kernels/simd/tone_curves.h"
#include "kernels/simd/weighted_filter.h"
#include "kernels/simd/window_filters.h"

namespace ns_qim {

using namespace avx2;

void BoxFilter3x3Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Box<kBoxScale>>(dst, dstStride, src, srcStride, w, h);
}

// Holds two rows of 16 columns in each vector, so that two reductions cover a band's four rows.
[[gnu::flatten]] void BoxFilter3x3Avx2W16(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                          intptr_t srcStride, int32_t w, int32_t h) {
  using Filter = Box<kBoxScale>;
  const auto loadTwoRows = [=](const uint8_t* p) {
    return U8(_mm256_set_m128i(LoadHalf<16>(p + srcStride), LoadHalf<16>(p)));
  };
  const auto across = [=](const uint8_t* p) {
    return Filter::Across(loadTwoRows(p - 1), loadTwoRows(p), loadTwoRows(p + 1));
  };
  const auto innerRows = [=](U16 upper, U16 lower) {
    return U16(_mm256_permute2x128_si256(__m256i(upper), __m256i(lower), 0x21));
  };
  ForEachBandBlock<16>(w, h, [=](intptr_t x, intptr_t y) {
    const Pairs<U16> upper = across(src + (y - 1) * srcStride + x);
    const Pairs<U16> lower = across(src + (y + 1) * srcStride + x);
    const Pairs<U16> inner = {innerRows(upper.even, lower.even), innerRows(upper.odd, lower.odd)};
    const U8 rows = Filter::Finish(Filter::Merge(Filter::Merge(upper, inner), lower));
    StoreHalf<16>(dst + y * dstStride + x, LowHalf(rows));
    StoreHalf<16>(dst + (y + 1) * dstStride + x, HighHalf(rows));
  });
}

void MaxFilter3x3Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Maximum>(dst, dstStride, src, srcStride, w, h);
}

void MinFilter3x3Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      int32_t w, int32_t h) {
  Filter3x3<Minimum>(dst, dstStride, src, srcStride, w, h);
}

void TemporalBlendAvx2(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  TemporalBlend<kBlendWeights>(prev, cur, w, h);
}

void BoxFilter3x3InPlaceAvx2(uint8_t* scratch, uint8_t* plane, intptr_t /*ignored*/, int32_t w,
                             int32_t h) {
  BoxFilterInPlace(scratch, plane, w, h);
}

void StretchContrastAvx2(uint8_t* buffer, int32_t w, int32_t h) { StretchContrast(buffer, w, h); }

void WeightedFilter5HAvx2(const uint8_t* src, uint8_t* dst, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterH(src, dst, weights, w, h);
}

void WeightedFilter5VAvx2(uint8_t* dst, const uint8_t* src, const uint16_t* weights, int32_t w,
                          int32_t h) {
  WeightedFilterV(dst, src, weights, w, h);
}

void KeyMaskI420Avx2(uint8_t* mask, intptr_t maskStride, const uint8_t* luma, const uint8_t* u,
                     const uint8_t* v, intptr_t yStride, int32_t w, int32_t h) {
  KeyMask(mask, maskStride, luma, u, v, yStride, w, h);
}

void Erode3x3Block32x16Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<1>(dst, dstStride, src, srcStride);
}

void Erode5x5Block32x16Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<2>(dst, dstStride, src, srcStride);
}

void Erode7x7Block32x16Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                            intptr_t srcStride) {
  ErodeBlock<3>(dst, dstStride, src, srcStride);
}

uint32_t CombinePlanes3Avx2(uint8_t* dst, intptr_t dstStride, const uint8_t* a, intptr_t aStride,
                            const uint8_t* b, intptr_t bStride, const uint8_t* c, intptr_t cStride,
                            const float* k, int32_t w, int32_t h) {
  return CombinePlanes(dst, dstStride, a, aStride, b, bStride, c, cStride, k, w, h);
}

uint32_t SumSquaresAvx2(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumSquares(src, stride, w, h);
}

uint32_t SumProductsAvx2(const uint8_t* a, intptr_t aStride, const uint8_t* b, intptr_t bStride,
                         int32_t w, int32_t h) {
  return SumPlaneProducts(a, aStride, b, bStride, w, h);
}

uint32_t AbsDeviationAvx2(uint16_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                          uint8_t reference, int32_t w, int32_t h) {
  return AbsDeviation(dst, dstStride, src, srcStride, reference, w, h);
}

void CompressHighlightsAvx2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  CompressHighlights(plane, stride, w, h);
}

void ExpandHighlightsAvx2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  ExpandHighlights(plane, stride, w, h);
}

void ApplyLevelsAvx2(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
                     const uint16_t* gain) {
  ApplyLevels(plane, stride, w, h, Load(black), Load<U16>(gain));
}

void CompositeOverI420Avx2(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha,
                           intptr_t dstStride, const uint8_t* srcY, const uint8_t* srcU,
                           const uint8_t* srcV, const uint8_t* srcAlpha, intptr_t srcStride,
                           int32_t w, int32_t h) {
  CompositeOver<DivideRounded>(dstY, dstU, dstV, dstAlpha, dstStride, srcY, srcU, srcV, srcAlpha,
                               srcStride, w, h);
}

}  // namespace ns_qim

QIM_END_TARGET
