/*
 * Builds the shared kernel bodies once more, for SSE2, and gathers them in two constant tables
 * with the same slots as those of the other instruction sets.
 */
#include "cpu/block_copy.h"
#include "cpu/pixel_conversion.h"
#include "cpu/simd/target.h"

// Gives the bodies a namespace of their own, so that their names do not clash with those of
// another set.
#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
// The bodies need the operations above.
#include "cpu/simd/convert_planes.h"
#include "cpu/simd/copy_block.h"
#include "cpu/simd/pixel_channels.h"
#include "cpu/simd/pixel_luma.h"

namespace ns_qim {

constinit const BlockCopyKernels kBlockCopiesSse2 = MakeBlockCopies<sse2::BlockCopy>();

// Narrow rows may still end in the portable forms.
constinit const PixelConverters kPixelConvertersSse2 = {
    .ConvertF32ToU8 = sse2::FloatsToBytes,
    .ConvertU8ToF32 = sse2::BytesToFloats,
    .RoundF32ToU8 = sse2::RoundFloatsToBytes,
    .NormaliseU8ToF32 = sse2::NormaliseBytes,
    .SplitPixels = sse2::SplitPixelsToPlanes,
    .InterleavePixels = sse2::InterleavePixelsToFloats,
    .MergePlanes = sse2::MergePlanesToPixels,
    .PixelLuma = sse2::PixelLuma,
};

}  // namespace ns_qim

QIM_END_TARGET
