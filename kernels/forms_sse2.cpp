/*
 * Builds the shared vector kernels for SSE2 and publishes them as a mask table and an image table.
 * They are the lowest vector layer on x86-64: the image table is overlaid first, and later sets
 * replace the slots they have a form of. A slot null in all the x86-64 tables, such as
 * StretchContrastGain2, stays null in the result.
 */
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

// All three slots must be set, since InitMaskKernels copies the table whole and would carry a null
// over the portable form.
constinit const MaskKernelTable kMaskKernelsSse2 = {
    .BoxFilter3x3 = Filter3x3<Box<kBoxScale>>,
    .MaxFilter3x3 = Filter3x3<Maximum>,
    .TemporalBlend = TemporalBlend<kBlendWeights>,
};

// Compositing needs SSE4.1 and has a table of its own.
constinit const ImageKernels kImageKernelsSse2 = {
    .MinFilter3x3 = Filter3x3<Minimum>,
    .StretchContrast = StretchContrast,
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
    .ZeroWhereMask = ZeroWhereMask,
    .CompressHighlights = CompressHighlights,
    .ExpandHighlights = ExpandHighlights,
    .ApplyLevels = ApplyLevelsPerColumn,
    .Unpremultiply = Unpremultiply,
    .AddPlane = AddPlane,
};

}  // namespace ns_qim

QIM_END_TARGET
