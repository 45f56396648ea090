#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/image_depthwise_rows.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::avx2 {
inline float MulAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
}  // namespace ns_qim::avx2

#include "engine/mkl/image_depthwise_body.h"

namespace ns_qim::avx2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands) {
  DepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::avx2
QIM_END_TARGET
