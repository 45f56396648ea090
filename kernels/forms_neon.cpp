/*
 * Builds the shared vector kernels for NEON and gathers them in one mask table and one image
 * table. No second set is laid over these tables, so a slot left null here, as ZeroWhereMask is,
 * stays empty in the chosen table. Compositing is instantiated with RoundQuotient as its division,
 * and levels use the uniform form.
 */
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

namespace ns_qim::neon {
namespace {

// Rounds the single-precision quotient, which differs from DivideRounded next to a half.
S32 RoundQuotient(S32 dividend, S32 divisor) { return Round(ToFloat(dividend) / ToFloat(divisor)); }

}  // namespace
}  // namespace ns_qim::neon

namespace ns_qim {

using namespace neon;

// On this architecture kBlendWeights is {3, 2, 13107}, so prev 100 and cur 200 give 700 * 13107 >>
// 16 = 139, the scale being just under 65536 / 5. TemporalBlend7To3 in the table below weighs the
// same pair to 1300 * 6553 >> 16 = 129.
constinit const MaskKernelTable kMaskKernelsNeon = {
    .BoxFilter3x3 = Filter3x3<Box<kBoxScale>>,
    .MaxFilter3x3 = Filter3x3<Maximum>,
    .TemporalBlend = TemporalBlend<kBlendWeights>,
};

// NEON's blocks are 16 columns already, so the box filter in such blocks is the table's own.
constinit const ImageKernels kImageKernelsNeon = {
    .MinFilter3x3 = Filter3x3<Minimum>,
    .BoxFilter3x3By16 = Filter3x3<Box<kBoxScale>>,
    .TemporalBlend7To3 = TemporalBlend<BlendWeights{7, 3, 6553}>,
    .BoxFilter3x3InPlace = BoxFilterInPlace,
    .StretchContrast = StretchContrast,
    .StretchContrastGain2 = ApplyRamp<2, 128, 0>,
    .WeightedFilter5H = WeightedFilterH,
    .WeightedFilter5V = WeightedFilterV,
    .KeyMaskI420 = KeyMask,
    .Erode3x3Block32x16 = ErodeBlock<1>,
    .Erode5x5Block32x16 = ErodeBlock<2>,
    .Erode7x7Block32x16 = ErodeBlock<3>,
    .CombinePlanes3 = CombinePlanes,
    .SumPlane = SumPlane,
    .SumSquares = SumSquares,
    .SumProducts = SumPlaneProducts,
    .AbsDeviation = AbsDeviation,
    .IntegralImage = IntegralImage,
    .CompressHighlights = CompressHighlights,
    .ExpandHighlights = ExpandHighlights,
    .ApplyLevels = ApplyUniformLevels,
    .CompositeOverI420 = CompositeOver<RoundQuotient>,
    .Unpremultiply = Unpremultiply,
    .AddPlane = AddPlane,
};

}  // namespace ns_qim
