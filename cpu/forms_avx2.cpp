/*
 * Builds the shared kernel bodies for AVX2 and gathers them in two constant tables, which other
 * code reaches by name or through ChoosePixelConverters.
 */
#include "cpu/block_copy.h"
#include "cpu/pixel_conversion.h"
#include "cpu/simd/target.h"

// Has to precede the includes: their bodies open ns_qim::QIM_ISA, which becomes ns_qim::avx2 here.
#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
// The bodies need the operations above.
#include "cpu/simd/convert_planes.h"
#include "cpu/simd/copy_block.h"
#include "cpu/simd/pixel_channels.h"
#include "cpu/simd/pixel_luma.h"

namespace ns_qim {

constinit const BlockCopyKernels kBlockCopiesAvx2 = MakeBlockCopies<avx2::BlockCopy>();

// Constant-initialised, so it can be read during static initialisation.
constinit const PixelConverters kPixelConvertersAvx2 = {
    .ConvertF32ToU8 = avx2::FloatsToBytes,
    .ConvertU8ToF32 = avx2::BytesToFloats,
    .RoundF32ToU8 = avx2::RoundFloatsToBytes,
    .NormaliseU8ToF32 = avx2::NormaliseBytes,
    .SplitPixels = avx2::SplitPixelsToPlanes,
    .InterleavePixels = avx2::InterleavePixelsToFloats,
    .MergePlanes = avx2::MergePlanesToPixels,
    .PixelLuma = avx2::PixelLuma,
};

}  // namespace ns_qim

QIM_END_TARGET
