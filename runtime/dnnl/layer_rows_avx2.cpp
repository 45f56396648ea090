/*
 * Normalises each row in three passes: Sum runs twice with different terms, for the mean and then
 * the squared differences, and a last pass writes the scaled result. Where two addends are given,
 * their sum is first written to the result and read back from there. The entry at the end forwards
 * into the AVX2 region without a check, so HasOwnLayerRows must have returned true before it is
 * called.
 */
#include <cmath>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/layer_rows.h"
#include "runtime/operators/normalization.h"

namespace ns_qim::runtime {

// Compared with the whole mask, since a processor that has just one of the two must be refused.
bool HasOwnLayerRows() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

constexpr int64_t kLanes = 8;
// Must stay a multiple of kLanes, so that only a row's last run can end in the partial vector that
// tailMask describes: a width of 300 runs as 256, then 44, which is 32 + 8 + 4.
constexpr int64_t kChunk = 256;  // Values whose float sums add up in double.

inline double Total(V x) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// The sum of term(x) over the row; the partial vector's other lanes are left out. Four running
// sums, so that a row of a few vectors waits on a chain a quarter as long.
template <class Term>
double Sum(const float* x, int64_t width, __m256i tailMask, Term term) {
  double total = 0;
  for (int64_t start = 0; start < width; start += kChunk) {
    const int64_t end = start + kChunk < width ? start + kChunk : width;
    V sums[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                 _mm256_setzero_ps()};
    int64_t i = start;
    for (; i + 4 * kLanes <= end; i += 4 * kLanes) {
      sums[0] = _mm256_add_ps(sums[0], term(_mm256_loadu_ps(x + i)));
      sums[1] = _mm256_add_ps(sums[1], term(_mm256_loadu_ps(x + i + kLanes)));
      sums[2] = _mm256_add_ps(sums[2], term(_mm256_loadu_ps(x + i + 2 * kLanes)));
      sums[3] = _mm256_add_ps(sums[3], term(_mm256_loadu_ps(x + i + 3 * kLanes)));
    }
    for (; i + kLanes <= end; i += kLanes) {
      sums[0] = _mm256_add_ps(sums[0], term(_mm256_loadu_ps(x + i)));
    }
    if (i < end) {
      const V rest = term(_mm256_maskload_ps(x + i, tailMask));
      // The masked lanes load as zero, but the term turns them into -first or the squared mean, so
      // they are cleared after it.
      sums[1] = _mm256_add_ps(sums[1], _mm256_and_ps(rest, _mm256_castsi256_ps(tailMask)));
    }
    total += Total(_mm256_add_ps(_mm256_add_ps(sums[0], sums[1]), _mm256_add_ps(sums[2], sums[3])));
  }
  return total;
}

}  // namespace

void NormalizeLayerRows(const LayerRows& s, const float* a, const float* b, const float* scale,
                        const float* bias, float* y) {
  const int64_t whole = s.width / kLanes * kLanes;
  const __m256i tail = FirstLanes(s.width - whole);
  const auto n = static_cast<double>(s.width);
  for (int64_t r = 0; r < s.rows; ++r) {
    const float* x = a + r * s.width;
    float* out = y + r * s.width;
    if (b) {
      // The sum goes to the result, which is then normalised in place.
      const float* other = b + r * s.width;
      int64_t i = 0;
      for (; i < whole; i += kLanes) {
        _mm256_storeu_ps(out + i,
                         _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(other + i)));
      }
      for (; i < s.width; ++i) out[i] = x[i] + other[i];
      x = out;
    }
    const V first = _mm256_set1_ps(x[0]);
    // Small differences keep float sums precise: 1000, 1001, 1002, 1003 add up as 0 + 1 + 2 + 3 =
    // 6, and 6 / 4 + 1000 gives 1001.5.
    const double shifted =
        Sum(x, s.width, tail, [first](V value) { return _mm256_sub_ps(value, first); }) / n;
    const auto meanFloat = static_cast<float>(x[0] + shifted);
    const V mean = _mm256_set1_ps(meanFloat);
    const double square = Sum(x, s.width, tail, [mean](V value) {
      const V d = _mm256_sub_ps(value, mean);
      return _mm256_mul_ps(d, d);
    });
    double variance = square / n;
    float center = meanFloat;
    // A difference of 1e20 squares to 1e40, beyond a float. A mean that is infinite or NaN makes
    // the squares so too, so this one test covers both statistics, and both are replaced.
    if (!std::isfinite(square)) {
      const Moments moments = MomentsOf(x, s.width);
      variance = moments.variance;
      center = static_cast<float>(moments.mean);
    }
    const V shift = _mm256_set1_ps(center);
    const V factor = _mm256_set1_ps(
        static_cast<float>(1 / std::sqrt(variance + static_cast<double>(s.epsilon))));
    const auto normalized = [&](int64_t i, V value) {
      const V scaled = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(value, shift), factor),
                                     _mm256_loadu_ps(scale + i));
      return bias ? _mm256_add_ps(scaled, _mm256_loadu_ps(bias + i)) : scaled;
    };
    int64_t i = 0;
    // Works in place because the statistics are finished and each vector is loaded before its own
    // slots are overwritten.
    for (; i < whole; i += kLanes) _mm256_storeu_ps(out + i, normalized(i, _mm256_loadu_ps(x + i)));
    // One value at a time, so that nothing is read or written past the row's end.
    for (; i < s.width; ++i) {
      const float value = (x[i] - center) * _mm256_cvtss_f32(factor) * scale[i];
      out[i] = bias ? value + bias[i] : value;
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void NormalizeLayerRows(const LayerRows& shape, const float* a, const float* b, const float* scale,
                        const float* bias, float* y) {
  avx2::NormalizeLayerRows(shape, a, b, scale, bias, y);
}

}  // namespace ns_qim::runtime
