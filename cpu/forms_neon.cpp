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

void RoundF32ToU8Neon(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                      int32_t width, int32_t height) {
  neon::RoundFloatsToBytes(dst, dstStride, src, srcStride, width, height);
}

void NormaliseU8ToF32Neon(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                          int32_t width, int32_t height, float mean, float deviation) {
  neon::NormaliseBytes(dst, dstStride, src, srcStride, width, height, mean, deviation);
}

void SplitPixelsNeon(float* dst, int64_t dstStride, int64_t planeStride, const uint8_t* src,
                     int64_t srcStride, int32_t width, int32_t height,
                     const PixelChannels& channels) {
  neon::SplitPixelsToPlanes(dst, dstStride, planeStride, src, srcStride, width, height, channels);
}

void InterleavePixelsNeon(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                          int32_t width, int32_t height, const PixelChannels& channels) {
  neon::InterleavePixelsToFloats(dst, dstStride, src, srcStride, width, height, channels);
}

void MergePlanesNeon(uint8_t* dst, int64_t dstStride, const uint8_t* const src[3],
                     const int64_t srcStrides[3], int32_t width, int32_t height) {
  neon::MergePlanesToPixels(dst, dstStride, src, srcStrides, width, height);
}

}  // namespace ns_qim
