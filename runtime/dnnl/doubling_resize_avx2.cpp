/*
 * Weighs floats 3/4 and 1/4, in BlendRows between two rows and in DoubleRow between neighbouring
 * pixels of one row. Both take whole vectors of eight first and masked ones for what is left. The
 * AVX2 versions sit in a namespace of their own, and the functions at the end forward the public
 * names to them.
 */
#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/doubling_resize.h"

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;

inline V Blend(V near, V far) {
  return _mm256_fmadd_ps(near, _mm256_set1_ps(0.75f), _mm256_mul_ps(far, _mm256_set1_ps(0.25f)));
}

}  // namespace

void BlendRows(const float* near, const float* far, int64_t count, float* blended) {
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    _mm256_storeu_ps(blended + i, Blend(_mm256_loadu_ps(near + i), _mm256_loadu_ps(far + i)));
  }
  if (i == count) return;
  // Masked lanes are neither read nor written, so the row's end may be the buffer's.
  const __m256i tail = FirstLanes(count - i);
  _mm256_maskstore_ps(blended + i, tail,
                      Blend(_mm256_maskload_ps(near + i, tail), _mm256_maskload_ps(far + i, tail)));
}

// A row of two one-channel pixels 0 and 4 becomes 0, 1, 3, 4. `doubled` must not overlap `row`,
// since writing pixel x fills places 2x and 2x + 1, ahead of pixels still to be read.
void DoubleRow(const float* row, int64_t width, int64_t channels, float* doubled) {
  // Twenty channels give 16 in whole vectors and 4 under the mask; fewer than eight go through the
  // mask alone.
  const int64_t whole = channels - channels % kLanes;
  const __m256i tail = FirstLanes(channels - whole);
  for (int64_t x = 0; x < width; ++x) {
    const float* middle = row + x * channels;
    // At either end of the row the pixel stands in for its missing neighbour, so the outermost
    // results equal the edge pixels.
    const float* left = row + (x > 0 ? x - 1 : 0) * channels;
    const float* right = row + (x + 1 < width ? x + 1 : x) * channels;
    float* even = doubled + 2 * x * channels;
    float* odd = even + channels;
    int64_t c = 0;
    for (; c < whole; c += kLanes) {
      const V m = _mm256_loadu_ps(middle + c);
      _mm256_storeu_ps(even + c, Blend(m, _mm256_loadu_ps(left + c)));
      _mm256_storeu_ps(odd + c, Blend(m, _mm256_loadu_ps(right + c)));
    }
    if (c == channels) continue;
    const V m = _mm256_maskload_ps(middle + c, tail);
    // A full store here would spill into the next pixel, and for the last one past the end of the
    // row.
    _mm256_maskstore_ps(even + c, tail, Blend(m, _mm256_maskload_ps(left + c, tail)));
    _mm256_maskstore_ps(odd + c, tail, Blend(m, _mm256_maskload_ps(right + c, tail)));
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void BlendRows(const float* near, const float* far, int64_t count, float* blended) {
  avx2::BlendRows(near, far, count, blended);
}

void DoubleRow(const float* row, int64_t width, int64_t channels, float* doubled) {
  avx2::DoubleRow(row, width, channels, doubled);
}

}  // namespace ns_qim::runtime
