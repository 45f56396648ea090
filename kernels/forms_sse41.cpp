#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"

// SSE2's operations serve: what compositing needs of SSE4.1 is the multiplication of 32-bit lanes.
#define QIM_ISA sse41
QIM_BEGIN_TARGET("sse4.1")
#include "cpu/simd/sse2.h"
#include "kernels/simd/alpha.h"

namespace ns_qim {

using namespace sse41;

void CompositeOverI420Sse41(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha,
                            intptr_t dstStride, const uint8_t* srcY, const uint8_t* srcU,
                            const uint8_t* srcV, const uint8_t* srcAlpha, intptr_t srcStride,
                            int32_t w, int32_t h) {
  CompositeOver<DivideRounded>(dstY, dstU, dstV, dstAlpha, dstStride, srcY, srcU, srcV, srcAlpha,
                               srcStride, w, h);
}

}  // namespace ns_qim

QIM_END_TARGET
