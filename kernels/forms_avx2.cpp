/*
 * Builds the shared vector kernels for AVX2 and publishes them as two constant tables of function
 * pointers. The kernel headers put their code into the namespace named by QIM_ISA, and the using
 * directive lets the tables name it. The mask table fills every slot because it is taken over
 * whole, while the image table may leave slots null.
 */
#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"
#include "kernels/mask_kernels.h"

// Has to come before the kernel headers, which open ns_qim::QIM_ISA.
#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
#include "kernels/simd/alpha.h"
#include "kernels/simd/box_filter_by16.h"
#include "kernels/simd/key_mask.h"
#include "kernels/simd/plane_arithmetic.h"
#include "kernels/simd/reductions.h"
#include "kernels/simd/temporal_blend.h"
#include "kernels/simd/tone_curves.h"
#include "kernels/simd/weighted_filter.h"
#include "kernels/simd/window_filters.h"

namespace ns_qim {

using namespace avx2;

constinit const MaskKernelTable kMaskKernelsAvx2 = {
    .BoxFilter3x3 = Filter3x3<Box<kBoxScale>>,
    .MaxFilter3x3 = Filter3x3<Maximum>,
    .TemporalBlend = TemporalBlend<kBlendWeights>,
};

// SumPlane, IntegralImage, ZeroWhereMask, Unpremultiply and AddPlane are left null here, so
// Overlay keeps their SSE2 forms.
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
