#include "cpu/block_copy.h"
#include "cpu/pixel_conversion.h"
#include "cpu/simd/target.h"

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
// The bodies need the operations above.
#include "cpu/simd/convert_planes.h"
#include "cpu/simd/copy_block.h"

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

}  // namespace ns_qim

QIM_END_TARGET
