#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/tap_product.h"

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/activation_vectors_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;

inline V Activate(V v, TapActivation activation) {
  switch (activation) {
    case TapActivation::NONE:
      return v;
    case TapActivation::RELU:
      // max gives its second operand where either is NaN, so NaN passes.
      return _mm256_max_ps(_mm256_setzero_ps(), v);
    case TapActivation::SIGMOID:
      return LogisticVector(v);
  }
  return v;
}

// Two channels of a pixel, each in every other lane: (a, b, a, b, ...).
inline V PairOf(const float* at) {
  return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(at)));
}

// Four results a pixel, four pixels at a time, so that each row of weights is loaded once for
// the four: a pixel's products of channel c lie in lanes (k, c % 2), which one horizontal sum of
// two pixels adds up. The last channel of an odd count meets zero weights in the second lanes of
// its pair. Each pixel takes two sums in turn, for two chains of dependent steps in place of one.
void RowOfFour(const float* x, int64_t pixels, int64_t channels, const float* weights, V offsets,
               float* phases) {
  constexpr int kPixels = 4;
  for (int64_t first = 0; first < pixels; first += kPixels) {
    // The last group may reach past the row: its missing pixels repeat the row's last, and their
    // results land in the room beyond the row.
    const float* in[kPixels];
    for (int p = 0; p < kPixels; ++p) in[p] = x + std::min(first + p, pixels - 1) * channels;
    V sums[kPixels][2];
    for (auto& pair : sums) pair[0] = pair[1] = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 4 <= channels; c += 4) {
      const V even = _mm256_loadu_ps(weights + 4 * c);
      const V odd = _mm256_loadu_ps(weights + 4 * c + kLanes);
      for (int p = 0; p < kPixels; ++p) {
        sums[p][0] = _mm256_fmadd_ps(PairOf(in[p] + c), even, sums[p][0]);
        sums[p][1] = _mm256_fmadd_ps(PairOf(in[p] + c + 2), odd, sums[p][1]);
      }
    }
    if (c + 2 <= channels) {
      const V even = _mm256_loadu_ps(weights + 4 * c);
      for (int p = 0; p < kPixels; ++p) {
        sums[p][0] = _mm256_fmadd_ps(PairOf(in[p] + c), even, sums[p][0]);
      }
      c += 2;
    }
    if (c < channels) {
      const V last = _mm256_loadu_ps(weights + 4 * c);
      for (int p = 0; p < kPixels; ++p) {
        sums[p][1] = _mm256_fmadd_ps(_mm256_broadcast_ss(in[p] + c), last, sums[p][1]);
      }
    }
    for (int p = 0; p < kPixels; p += 2) {
      const V a = _mm256_add_ps(sums[p][0], sums[p][1]);
      const V b = _mm256_add_ps(sums[p + 1][0], sums[p + 1][1]);
      // (a k0 k1, b k0 k1 | a k2 k3, b k2 k3), then a's four results before b's.
      const V both = _mm256_castpd_ps(
          _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(a, b)), _MM_SHUFFLE(3, 1, 2, 0)));
      _mm256_storeu_ps(phases + (first + p) * 4, _mm256_add_ps(both, offsets));
    }
  }
}

// Eight results a pixel, one result a lane: no sum across lanes.
void RowOfEight(const float* x, int64_t pixels, int64_t channels, const float* weights, V offsets,
                float* phases) {
  for (int64_t p = 0; p < pixels; ++p) {
    const float* in = x + p * channels;
    V even = offsets, odd = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 2 <= channels; c += 2) {
      even =
          _mm256_fmadd_ps(_mm256_broadcast_ss(in + c), _mm256_loadu_ps(weights + c * kLanes), even);
      odd = _mm256_fmadd_ps(_mm256_broadcast_ss(in + c + 1),
                            _mm256_loadu_ps(weights + (c + 1) * kLanes), odd);
    }
    if (c < channels) {
      even =
          _mm256_fmadd_ps(_mm256_broadcast_ss(in + c), _mm256_loadu_ps(weights + c * kLanes), even);
    }
    _mm256_storeu_ps(phases + p * kLanes, _mm256_add_ps(even, odd));
  }
}

void Row(const float* x, int64_t pixels, int64_t channels, const float* weights, const float* bias,
         int perPixel, TapActivation activation, float* phases) {
  alignas(32) float repeated[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) repeated[lane] = bias[lane % perPixel];
  const V offsets = _mm256_load_ps(repeated);
  if (perPixel == 4) {
    RowOfFour(x, pixels, channels, weights, offsets, phases);
  } else {
    RowOfEight(x, pixels, channels, weights, offsets, phases);
  }
  if (activation == TapActivation::NONE) return;
  // Apart from the products, two vectors at a time: the logistic is a long chain of dependent
  // steps, which with the products' own chain in between hid behind nothing.
  const int64_t count = (pixels * perPixel + kLanes - 1) / kLanes * kLanes;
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

void SplitPairs(const float* phases, int64_t pixels, float* first, float* second) {
  int64_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    // Pixels a, b | c, d as pairs of floats: (a01, a23, b01, b23), (c01, c23, d01, d23).
    const __m256d ab = _mm256_castps_pd(_mm256_loadu_ps(phases + 4 * x));
    const __m256d cd = _mm256_castps_pd(_mm256_loadu_ps(phases + 4 * x + kLanes));
    const __m256d low = _mm256_permute4x64_pd(_mm256_unpacklo_pd(ab, cd), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256d high = _mm256_permute4x64_pd(_mm256_unpackhi_pd(ab, cd), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_ps(first + 2 * x, _mm256_castpd_ps(low));
    _mm256_storeu_ps(second + 2 * x, _mm256_castpd_ps(high));
  }
  for (; x < pixels; ++x) {
    std::copy_n(phases + 4 * x, 2, first + 2 * x);
    std::copy_n(phases + 4 * x + 2, 2, second + 2 * x);
  }
}

void TapProductRow(const float* x, int64_t pixels, int64_t channels, const float* weights,
                   const float* bias, int perPixel, TapActivation activation, float* phases) {
  Row(x, pixels, channels, weights, bias, perPixel, activation, phases);
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void SplitPairs(const float* phases, int64_t pixels, float* first, float* second) {
  avx2::SplitPairs(phases, pixels, first, second);
}

void TapProductRow(const float* x, int64_t pixels, int64_t channels, const float* weights,
                   const float* bias, int perPixel, TapActivation activation, float* phases) {
  avx2::TapProductRow(x, pixels, channels, weights, bias, perPixel, activation, phases);
}

}  // namespace ns_qim::runtime
