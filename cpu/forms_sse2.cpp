#include "cpu/block_copy.h"
#include "cpu/pixel_conversion.h"
#include "cpu/simd/target.h"

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
// The bodies need the operations above.
#include "cpu/simd/convert_planes.h"
#include "cpu/simd/copy_block.h"
#include "cpu/simd/pixel_channels.h"

namespace ns_qim {

constinit const BlockCopyKernels kBlockCopiesSse2 = MakeBlockCopies<sse2::BlockCopy>();

void ConvertF32ToU8Sse2(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                        int32_t width, int32_t height, float scale, float bias) {
  sse2::FloatsToBytes(dst, dstStride, src, srcStride, width, height, scale, bias);
}

void ConvertU8ToF32Sse2(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                        int32_t width, int32_t height, float scale, float bias) {
  sse2::BytesToFloats(dst, dstStride, src, srcStride, width, height, scale, bias);
}

void RoundF32ToU8Sse2(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                      int32_t width, int32_t height) {
  sse2::RoundFloatsToBytes(dst, dstStride, src, srcStride, width, height);
}

void NormaliseU8ToF32Sse2(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                          int32_t width, int32_t height, float mean, float deviation) {
  sse2::NormaliseBytes(dst, dstStride, src, srcStride, width, height, mean, deviation);
}

void SplitPixelsSse2(float* dst, int64_t dstStride, int64_t planeStride, const uint8_t* src,
                     int64_t srcStride, int32_t width, int32_t height,
                     const PixelChannels& channels) {
  sse2::SplitPixelsToPlanes(dst, dstStride, planeStride, src, srcStride, width, height, channels);
}

void InterleavePixelsSse2(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                          int32_t width, int32_t height, const PixelChannels& channels) {
  sse2::InterleavePixelsToFloats(dst, dstStride, src, srcStride, width, height, channels);
}

void MergePlanesSse2(uint8_t* dst, int64_t dstStride, const uint8_t* const src[3],
                     const int64_t srcStrides[3], int32_t width, int32_t height) {
  sse2::MergePlanesToPixels(dst, dstStride, src, srcStrides, width, height);
}

}  // namespace ns_qim

QIM_END_TARGET
