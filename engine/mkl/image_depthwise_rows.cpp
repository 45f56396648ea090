#include "engine/mkl/image_depthwise_rows.h"

#include <algorithm>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"

namespace ns_qim::avx2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands);
}  // namespace ns_qim::avx2

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "engine/mkl/image_depthwise_body.h"

namespace ns_qim::sse2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands) {
  DepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::sse2
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

DepthwiseFunction* ImageDepthwise() {
  constexpr uint32_t kAvx2Fma = kCpuAvx2 | kCpuFma;
  if ((CpuFeatures & kAvx2Fma) == kAvx2Fma) return avx2::ImageDepthwiseBody;
  return sse2::ImageDepthwiseBody;
}

}  // namespace ns_qim
