/*
 * Assembles one table of image kernels from the constant tables of the instruction sets.
 * ChooseImageKernels starts with every slot null and overlays the sets from weakest to strongest,
 * as the feature bits allow. GetImageKernels does this once and shares the result.
 */
#include "kernels/image_kernels.h"

#include <tuple>

#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

constexpr auto kSlots = std::make_tuple(
    &ImageKernels::MinFilter3x3, &ImageKernels::BoxFilter3x3By16, &ImageKernels::TemporalBlend7To3,
    &ImageKernels::BoxFilter3x3InPlace, &ImageKernels::StretchContrast,
    &ImageKernels::StretchContrastGain2, &ImageKernels::WeightedFilter5H,
    &ImageKernels::WeightedFilter5V, &ImageKernels::KeyMaskI420, &ImageKernels::Erode3x3Block32x16,
    &ImageKernels::Erode5x5Block32x16, &ImageKernels::Erode7x7Block32x16,
    &ImageKernels::CombinePlanes3, &ImageKernels::SumPlane, &ImageKernels::SumSquares,
    &ImageKernels::SumProducts, &ImageKernels::AbsDeviation, &ImageKernels::IntegralImage,
    &ImageKernels::ZeroWhereMask, &ImageKernels::CompressHighlights,
    &ImageKernels::ExpandHighlights, &ImageKernels::ApplyLevels, &ImageKernels::CompositeOverI420,
    &ImageKernels::Unpremultiply, &ImageKernels::AddPlane);
// Works because each slot is one pointer wide: a slot added to the struct but not to the tuple
// breaks the build instead of never being overlaid.
static_assert(std::tuple_size_v<decltype(kSlots)> * sizeof(void*) == sizeof(ImageKernels),
              "every slot is listed");

// Takes every form that the instruction set has.
void Overlay(ImageKernels& table, const ImageKernels& forms) {
  std::apply([&](auto... slot) { ((table.*slot = forms.*slot ? forms.*slot : table.*slot), ...); },
             kSlots);
}

}  // namespace

ImageKernels ChooseImageKernels(uint32_t cpuFeatures) {
  ImageKernels table = {};
#if defined(__x86_64__)
  // The order sets the priority. With SSE2 and AVX2 both present, MinFilter3x3 ends as the AVX2
  // form, but SumPlane stays SSE2's.
  if (cpuFeatures & kCpuSse2) Overlay(table, kImageKernelsSse2);
  if (cpuFeatures & kCpuSse41) Overlay(table, kImageKernelsSse41);
  if (cpuFeatures & kCpuAvx2) Overlay(table, kImageKernelsAvx2);
#else
  if (cpuFeatures & kCpuNeon) Overlay(table, kImageKernelsNeon);
#endif
  return table;
}

const ImageKernels* GetImageKernels() {
  // Initialised once, even with concurrent first callers, so later changes to CpuFeatures have no
  // effect.
  static const ImageKernels kernels = ChooseImageKernels(CpuFeatures);
  return &kernels;
}

}  // namespace ns_qim
