/*
 * Declares reference functions from the function types in the included headers, so that a test can
 * pass a reference and a kernel through the same pointer type. A signature changed there changes
 * the declaration here too, and the definition has to follow it.
 */
#pragma once

#include "cpu/pixel_conversion.h"
#include "kernels/image_kernels.h"
#include "kernels/mask_kernels.h"

// What each kernel computes, pixel by pixel and sharing no code or constant with the library.

namespace ns_qim::test::reference {

#if defined(__aarch64__)
// Expected bytes can depend on it: Blend turns 241 over a previous 0 into 96 on arm64 and into 72
// elsewhere.
constexpr bool kArm64 = true;
#else
constexpr bool kArm64 = false;
#endif

F32ToU8Kernel FloatsToBytes;
U8ToF32Kernel BytesToFloats;
RoundF32ToU8Kernel RoundToBytes;
NormaliseU8ToF32Kernel Normalise;
SplitPixelsKernel Split;
InterleavePixelsKernel Interleave;
MergePlanesKernel Merge;
PixelLumaKernel Luma;
Filter3x3Kernel Box, Maximum, Minimum;
TemporalBlendKernel Blend, Blend7To3;
BoxFilterInPlaceKernel BoxInPlace;
StretchKernel Stretch, StretchGain2;
WeightedFilterHKernel WeightedH;
WeightedFilterVKernel WeightedV;
KeyMaskKernel KeyMask;
ErodeBlockKernel Erode3, Erode5, Erode7;
CombineKernel Combine;
SumKernel Sum, SumSquares;
SumProductsKernel SumProducts;
AbsDeviationKernel AbsDeviation;
IntegralKernel Integral;
ZeroWhereMaskKernel ZeroWhereMask;
HighlightKernel Compress, Expand;
LevelsKernel Levels16, Levels32, UniformLevels;
CompositeKernel Composite;
UnpremultiplyKernel Unpremultiply;
AddPlaneKernel Add;

}  // namespace ns_qim::test::reference
