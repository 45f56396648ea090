/*
 * Builds the blocked depthwise loops for SSE2, where a block of eight channels takes two vectors,
 * and chooses between this form and the AVX2 one.
 */
#include "engine/mkl/blocked_depthwise_rows.h"

#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "engine/mkl/processor_form.h"

namespace ns_qim::avx2 {
// Defined in the file built for AVX2; the signature must match the one there, or the link fails.
void BlockedDepthwiseEntry(const BlockedDepthwiseGeometry& geometry,
                           const BlockedDepthwiseOperands& operands);
}  // namespace ns_qim::avx2

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"

namespace ns_qim::sse2 {
// Two roundings, one after the product and one after the sum.
inline F32 MulAdd(F32 a, F32 b, F32 c) { return a * b + c; }
}  // namespace ns_qim::sse2

#include "engine/mkl/blocked_depthwise_body.h"

namespace ns_qim::sse2 {
void BlockedDepthwiseEntry(const BlockedDepthwiseGeometry& geometry,
                           const BlockedDepthwiseOperands& operands) {
  BlockedDepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::sse2
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

BlockedDepthwiseFunction* BlockedDepthwise() {
  return FormForProcessor(avx2::BlockedDepthwiseEntry, sse2::BlockedDepthwiseEntry);
}

}  // namespace ns_qim
