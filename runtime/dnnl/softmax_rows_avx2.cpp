/*
 * Turns rows of floats into their softmax, eight lanes at a time. Row finds the largest value,
 * writes the exponentials of the differences to y while summing them, then rereads y to scale it
 * by the reciprocal of the sum. The loop needs AVX2 and FMA, so HasOwnSoftmax has to be true
 * before SoftmaxRows is called.
 */
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/softmax_rows.h"

namespace ns_qim::runtime {

bool HasOwnSoftmax() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

#include "runtime/dnnl/exp_avx2.h"

constexpr int64_t kLanes = 8;
// Vectors whose sums a float holds before they are added in double: at most 64 values a lane.
constexpr int64_t kVectorsASum = 64;

inline float Largest(V x) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

inline double Total(V x) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

void Row(const float* x, float* y, int64_t width) {
  // For a width of 13, whole is 8 and the mask covers the other 5.
  const int64_t whole = width / kLanes * kLanes;
  const __m256i mask = FirstLanes(width - whole);
  const V lowest = _mm256_set1_ps(-__builtin_inff());
  // The partial vector's other lanes count as minus infinity, whose exponential is 0.
  const V tail = whole < width ? _mm256_blendv_ps(lowest, _mm256_maskload_ps(x + whole, mask),
                                                  _mm256_castsi256_ps(mask))
                               : lowest;
  V largest = tail;
  for (int64_t j = 0; j < whole; j += kLanes) {
    // The maximum returns its second operand where either is NaN, so a later number can hide a NaN
    // here; it shows again in d.
    largest = _mm256_max_ps(largest, _mm256_loadu_ps(x + j));
  }
  const V shift = _mm256_set1_ps(Largest(largest));
  double total = 0;
  V sum = _mm256_setzero_ps();
  for (int64_t j = 0, vectors = 0; j < whole; j += kLanes) {
    // Differences from the largest are at most 0, so no exponential overflows: 1, 2, 3 become -2,
    // -1, 0, whose exponentials add up to about 1.503.
    const V d = _mm256_sub_ps(_mm256_loadu_ps(x + j), shift);
    const V e = KeepNaN(d, Exp(d));
    _mm256_storeu_ps(y + j, e);
    sum = _mm256_add_ps(sum, e);
    // A row of 1000 is 125 vectors: 64 are totalled here, the other 61 after the loop.
    if (++vectors == kVectorsASum) {
      total += Total(sum);
      sum = _mm256_setzero_ps();
      vectors = 0;
    }
  }
  if (whole < width) {
    const V d = _mm256_sub_ps(tail, shift);
    // Clears the lanes past the row, which would be NaN where shift is itself minus infinity.
    const V e = _mm256_and_ps(KeepNaN(d, Exp(d)), _mm256_castsi256_ps(mask));
    _mm256_maskstore_ps(y + whole, mask, e);
    sum = _mm256_add_ps(sum, e);
  }
  total += Total(sum);
  const V factor = _mm256_set1_ps(static_cast<float>(1 / total));
  for (int64_t j = 0; j < whole; j += kLanes) {
    _mm256_storeu_ps(y + j, _mm256_mul_ps(_mm256_loadu_ps(y + j), factor));
  }
  if (whole < width) {
    _mm256_maskstore_ps(y + whole, mask,
                        _mm256_mul_ps(_mm256_maskload_ps(y + whole, mask), factor));
  }
}

}  // namespace

void SoftmaxRows(const float* x, float* y, int64_t rows, int64_t width) {
  for (int64_t r = 0; r < rows; ++r) Row(x + r * width, y + r * width, width);
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void SoftmaxRows(const float* x, float* y, int64_t rows, int64_t width) {
  avx2::SoftmaxRows(x, y, rows, width);
}

}  // namespace ns_qim::runtime
