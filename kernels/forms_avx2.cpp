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

namespace ns_qim::avx2 {
namespace {

// Holds two rows of 16 columns in each vector, so that two reductions cover a band's four rows.
[[gnu::flatten]] void BoxFilter3x3By16(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                       intptr_t srcStride, int32_t w, int32_t h) {
  using Filter = Box<kBoxScale>;
  const auto across = [=](const uint8_t* p) {
    const auto twoRows = [=](const uint8_t* q) { return LoadHalves(q, q + srcStride); };
    return Filter::Across(twoRows(p - 1), twoRows(p), twoRows(p + 1));
  };
  ForEachBandBlock<16>(w, h, [=](intptr_t x, intptr_t y) {
    const Pairs<U16> upper = across(src + (y - 1) * srcStride + x);
    const Pairs<U16> lower = across(src + (y + 1) * srcStride + x);
    const Pairs<U16> inner = {InnerHalves(upper.even, lower.even),
                              InnerHalves(upper.odd, lower.odd)};
    StoreHalves(dst + y * dstStride + x, dst + (y + 1) * dstStride + x,
                Filter::Finish(Filter::Merge(Filter::Merge(upper, inner), lower)));
  });
}

}  // namespace
}  // namespace ns_qim::avx2

namespace ns_qim {

using namespace avx2;

constinit const MaskKernelTable kMaskKernelsAvx2 = {
    .BoxFilter3x3 = Filter3x3<Box<kBoxScale>>,
    .MaxFilter3x3 = Filter3x3<Maximum>,
    .TemporalBlend = TemporalBlend<kBlendWeights>,
};

constinit const ImageKernels kImageKernelsAvx2 = {
    .MinFilter3x3 = Filter3x3<Minimum>,
    .BoxFilter3x3By16 = BoxFilter3x3By16,
    .BoxFilter3x3InPlace = BoxFilterInPlace,
    .StretchContrast = StretchContrast,
    .WeightedFilter5H = WeightedFilterH,
    .WeightedFilter5V = WeightedFilterV,
    .KeyMaskI420 = KeyMask,
    .Erode3x3Block32x16 = ErodeBlock<1>,
    .Erode5x5Block32x16 = ErodeBlock<2>,
    .Erode7x7Block32x16 = ErodeBlock<3>,
    .CombinePlanes3 = CombinePlanes,
    .SumSquares = SumSquares,
    .SumProducts = SumPlaneProducts,
    .AbsDeviation = AbsDeviation,
    .CompressHighlights = CompressHighlights,
    .ExpandHighlights = ExpandHighlights,
    .ApplyLevels = ApplyLevelsPerColumn,
    .CompositeOverI420 = CompositeOver<DivideRounded>,
};

}  // namespace ns_qim

QIM_END_TARGET
