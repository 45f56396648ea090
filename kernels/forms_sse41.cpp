#include "cpu/simd/target.h"
#include "kernels/image_kernels.h"

// SSE2's operations serve: what compositing needs of SSE4.1 is the multiplication of 32-bit lanes.
#define QIM_ISA sse41
QIM_BEGIN_TARGET("sse4.1")
#include "cpu/simd/sse2.h"
#include "kernels/simd/alpha.h"

namespace ns_qim {

using namespace sse41;

constinit const ImageKernels kImageKernelsSse41 = {
    .CompositeOverI420 = CompositeOver<DivideRounded>,
};

}  // namespace ns_qim

QIM_END_TARGET
