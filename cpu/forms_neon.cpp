#include "cpu/block_copy.h"
#include "cpu/pixel_conversion.h"
#include "cpu/simd/target.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
// The bodies need the operations above.
#include "cpu/simd/copy_block.h"
#include "cpu/simd/pixel_channels.h"

namespace ns_qim {

constinit const BlockCopyKernels kBlockCopiesNeon = MakeBlockCopies<neon::BlockCopy>();

constinit const PixelConverters kPixelConvertersNeon = {
    .ConvertF32ToU8 = ConvertF32ToU8,
    .ConvertU8ToF32 = ConvertU8ToF32,
    .RoundF32ToU8 = neon::RoundFloatsToBytes,
    .NormaliseU8ToF32 = neon::NormaliseBytes,
    .SplitPixels = neon::SplitPixelsToPlanes,
    .InterleavePixels = neon::InterleavePixelsToFloats,
    .MergePlanes = neon::MergePlanesToPixels,
    .PixelLuma = PixelLuma,  // Two lanes of doubles gain nothing over the portable form.
};

}  // namespace ns_qim
