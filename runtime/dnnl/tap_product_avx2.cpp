#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/tap_product.h"

QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;

// Lanes below `count` set, for the last vector of a pixel's channels.
inline __m256i FirstLanes(int64_t count) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

// The sums of the lanes of each of eight vectors, in their order.
inline V SumsOfEight(const V (&a)[8]) {
  const V low = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const V high = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  // Each half of `low` holds the sums of a[0..3] over that half of the lanes.
  return _mm256_add_ps(_mm256_permute2f128_ps(low, high, 0x20),
                       _mm256_permute2f128_ps(low, high, 0x31));
}

// 1 / (1 + e^-x) with e^-x = 2^u, u = -x log2(e) = n + f, |f| <= 1/2: 2^f by its Taylor series to
// the fifth power, 2^n in the exponent's bits, u clamped to the normal floats' exponents. The
// reciprocal is the estimate with one step of Newton's method. Within 2e-6 of every result.
inline V Logistic(V x) {
  V u = _mm256_mul_ps(x, _mm256_set1_ps(-1.44269504089f));
  u = _mm256_min_ps(_mm256_max_ps(u, _mm256_set1_ps(-126.0f)), _mm256_set1_ps(126.0f));
  const V n = _mm256_round_ps(u, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const V f = _mm256_sub_ps(u, n);
  V p = _mm256_set1_ps(0.001333355815f);  // (ln 2)^5 / 5!, then the lower powers.
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.009618129108f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.055504108665f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.240226506959f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.693147180560f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i power =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const V d = _mm256_fmadd_ps(p, _mm256_castsi256_ps(power), _mm256_set1_ps(1.0f));
  const V r = _mm256_rcp_ps(d);
  return _mm256_mul_ps(r, _mm256_fnmadd_ps(d, r, _mm256_set1_ps(2.0f)));
}

inline V Activate(V v, TapActivation activation) {
  switch (activation) {
    case TapActivation::NONE:
      return v;
    case TapActivation::RELU:
      return _mm256_max_ps(v, _mm256_setzero_ps());
    case TapActivation::SIGMOID:
      return Logistic(v);
  }
  return v;
}

// kPerPixel results for each of 8 / kPerPixel pixels at a time: accumulator p * kPerPixel + k
// sums the products of pixel p with weight row k, and one reduction gives all eight sums.
template <int kPerPixel>
void Row(const float* x, int64_t pixels, int64_t channels, const float* weights, int64_t stride,
         const float* bias, TapActivation activation, float* phases) {
  constexpr int kPixels = 8 / kPerPixel;
  const int64_t whole = channels - channels % kLanes;
  const __m256i tail = FirstLanes(channels - whole);
  V offsets;
  {
    alignas(32) float repeated[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) repeated[lane] = bias[lane % kPerPixel];
    offsets = _mm256_load_ps(repeated);
  }
  for (int64_t first = 0; first < pixels; first += kPixels) {
    // The last group may reach past the row: its missing pixels repeat the row's last, and their
    // results land in the room beyond the row.
    const float* in[kPixels];
    for (int p = 0; p < kPixels; ++p) in[p] = x + std::min(first + p, pixels - 1) * channels;
    V sums[8];
    for (V& sum : sums) sum = _mm256_setzero_ps();
    const auto accumulate = [&](int64_t c, auto load) {
      V values[kPixels];
      for (int p = 0; p < kPixels; ++p) values[p] = load(in[p] + c);
      for (int k = 0; k < kPerPixel; ++k) {
        const V w = _mm256_loadu_ps(weights + k * stride + c);
        for (int p = 0; p < kPixels; ++p) {
          sums[p * kPerPixel + k] = _mm256_fmadd_ps(values[p], w, sums[p * kPerPixel + k]);
        }
      }
    };
    int64_t c = 0;
    for (; c < whole; c += kLanes)
      accumulate(c, [=](const float* at) { return _mm256_loadu_ps(at); });
    if (c < channels) {
      // Masked lanes are not read, so a pixel's end may be the buffer's.
      accumulate(c, [=](const float* at) { return _mm256_maskload_ps(at, tail); });
    }
    _mm256_storeu_ps(phases + first * kPerPixel, _mm256_add_ps(SumsOfEight(sums), offsets));
  }
  if (activation == TapActivation::NONE) return;
  // Apart from the products, two vectors at a time: the logistic is a long chain of dependent
  // steps, which with the products' own chain in between hid behind nothing.
  const int64_t count = (pixels + kPixels - 1) / kPixels * kLanes;
  int64_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const V a = _mm256_loadu_ps(phases + i);
    const V b = _mm256_loadu_ps(phases + i + kLanes);
    _mm256_storeu_ps(phases + i, Activate(a, activation));
    _mm256_storeu_ps(phases + i + kLanes, Activate(b, activation));
  }
  if (i < count) _mm256_storeu_ps(phases + i, Activate(_mm256_loadu_ps(phases + i), activation));
}

}  // namespace

void TapProductRow(const float* x, int64_t pixels, int64_t channels, const float* weights,
                   int64_t stride, const float* bias, int perPixel, TapActivation activation,
                   float* phases) {
  if (perPixel == 4) return Row<4>(x, pixels, channels, weights, stride, bias, activation, phases);
  Row<8>(x, pixels, channels, weights, stride, bias, activation, phases);
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void TapProductRow(const float* x, int64_t pixels, int64_t channels, const float* weights,
                   int64_t stride, const float* bias, int perPixel, TapActivation activation,
                   float* phases) {
  avx2::TapProductRow(x, pixels, channels, weights, stride, bias, perPixel, activation, phases);
}

}  // namespace ns_qim::runtime
