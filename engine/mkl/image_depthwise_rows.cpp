/*
 * Builds the depthwise loop for SSE2 and chooses between it and the AVX2 form, which is only
 * declared here. Both forms take the same geometry and operands, so a caller fetches one function
 * from ImageDepthwise and uses it for every run. ColumnTaps belongs to the preparation: its table
 * goes into the operands as `columnTaps`.
 */
#include "engine/mkl/image_depthwise_rows.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cpu/simd/target.h"
#include "engine/mkl/processor_form.h"

namespace ns_qim::avx2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands);
}  // namespace ns_qim::avx2

#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"

namespace ns_qim::sse2 {
inline float MulAdd(float a, float b, float c) { return a * b + c; }
inline F32 MulAdd(F32 a, F32 b, F32 c) { return a * b + c; }

struct EvenOddLanes {
  F32 even, odd;
};

// From a = {0, 1, 2, 3} and b = {4, 5, 6, 7} this gives even = {0, 2, 4, 6} and odd = {1, 3, 5,
// 7}.
inline EvenOddLanes EvenOdd(F32 a, F32 b) {
  return {F32(_mm_shuffle_ps(__m128(a), __m128(b), _MM_SHUFFLE(2, 0, 2, 0))),
          F32(_mm_shuffle_ps(__m128(a), __m128(b), _MM_SHUFFLE(3, 1, 3, 1)))};
}
// EvenOdd's lanes are in order already.
inline F32 InOrder(F32 v) { return v; }
}  // namespace ns_qim::sse2

#include "engine/mkl/image_depthwise_body.h"

namespace ns_qim::sse2 {
void ImageDepthwiseBody(const DepthwiseGeometry& geometry, const DepthwiseOperands& operands) {
  DepthwiseBody(geometry, operands);
}
}  // namespace ns_qim::sse2
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

std::vector<DepthwiseColumnTap> ColumnTaps(const DepthwiseAxis& columns) {
  std::vector<DepthwiseColumnTap> taps;
  const int64_t stride = columns.stride;
  for (int64_t kx = 0; kx < columns.kernel; ++kx) {
    // Result x reads element x * stride + offset = (x + shift) * stride + p: phase p at x + shift.
    const int64_t offset = columns.Offset(kx);
    // The remainder of a negative offset is negative in C++, hence the second addition. Offset -1
    // at stride 2 gives p = 1 and start = -1, so result 1, the first valid one, reads element 0 of
    // phase 1, which is element 1 of the line.
    const int64_t p = ((offset % stride) + stride) % stride;
    taps.push_back({.phase = p,
                    .start = (offset - p) / stride,
                    .first = columns.First(offset),
                    .last = columns.Last(offset)});
  }
  return taps;
}

DepthwiseFunction* ImageDepthwise() {
  return FormForProcessor(avx2::ImageDepthwiseBody, sse2::ImageDepthwiseBody);
}

}  // namespace ns_qim
