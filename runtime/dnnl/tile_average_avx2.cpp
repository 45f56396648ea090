#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/tile_average.h"

QIM_BEGIN_TARGET("avx2")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;
constexpr int kAccumulators = 8;  // Enough independent sums to hide the latency of an addition.

// The sums of `count` <= 8 * kVectors floats over `pixels` rows `stride` floats apart, kept in
// kVectors vectors for each of as many rows at a time as the accumulators allow. Masked lanes
// are not read, so a row's end may be the buffer's.
template <int kVectors>
void SumChunk(const float* x, int64_t pixels, int64_t stride, int64_t count, float* sums) {
  constexpr int kRows = kAccumulators / kVectors > 0 ? kAccumulators / kVectors : 1;
  __m256i masks[kVectors];
  for (int v = 0; v < kVectors; ++v) masks[v] = FirstLanes(count - v * kLanes);
  V acc[kRows][kVectors];
  for (auto& row : acc) {
    for (V& a : row) a = _mm256_setzero_ps();
  }
  int64_t p = 0;
  for (; p + kRows <= pixels; p += kRows) {
    for (int r = 0; r < kRows; ++r) {
      for (int v = 0; v < kVectors; ++v) {
        const V values = _mm256_maskload_ps(x + (p + r) * stride + v * kLanes, masks[v]);
        acc[r][v] = _mm256_add_ps(acc[r][v], values);
      }
    }
  }
  for (; p < pixels; ++p) {
    for (int v = 0; v < kVectors; ++v) {
      acc[0][v] =
          _mm256_add_ps(acc[0][v], _mm256_maskload_ps(x + p * stride + v * kLanes, masks[v]));
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    V total = acc[0][v];
    for (int r = 1; r < kRows; ++r) total = _mm256_add_ps(total, acc[r][v]);
    _mm256_maskstore_ps(sums + v * kLanes, masks[v], total);
  }
}

}  // namespace

void SumRows(const float* x, int64_t rows, int64_t stride, int64_t count, float* sums) {
  constexpr int64_t kChunk = 4 * kLanes;
  for (int64_t c = 0; c < count; c += kChunk) {
    const int64_t part = count - c < kChunk ? count - c : kChunk;
    switch ((part + kLanes - 1) / kLanes) {
      case 1:
        SumChunk<1>(x + c, rows, stride, part, sums + c);
        break;
      case 2:
        SumChunk<2>(x + c, rows, stride, part, sums + c);
        break;
      case 3:
        SumChunk<3>(x + c, rows, stride, part, sums + c);
        break;
      default:
        SumChunk<4>(x + c, rows, stride, part, sums + c);
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void SumRows(const float* x, int64_t rows, int64_t stride, int64_t count, float* sums) {
  avx2::SumRows(x, rows, stride, count, sums);
}

}  // namespace ns_qim::runtime
