/*
 * Applies one value per channel to channels-last floats, eight at a time: a scale or shift, with a
 * further tensor added if there is one, or the subtract, multiply and add of a normalisation with
 * an optional clamp at zero. The plain entry points at the end forward to their namesakes in the
 * target region, which choose a template instance once per call, so the inner loops carry no test
 * for z or the clamp. Both kernels go pixel by pixel, whole vectors first and then one masked
 * vector. Callers must have seen HasChannelLoops() return true.
 */
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/channel_loops.h"

namespace ns_qim::runtime {

// AVX2 alone suffices because nothing below uses a fused multiply-add.
bool HasChannelLoops() { return (CpuFeatures & kCpuAvx2) != 0; }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;

// No fused multiply-add: the product is rounded before z is added, as in the portable loop.
template <bool kMultiply>
inline V Combine(V x, V s) {
  if constexpr (kMultiply) {
    return _mm256_mul_ps(x, s);
  } else {
    return _mm256_add_ps(x, s);
  }
}

template <bool kMultiply, bool kSum>
void ChannelsLast(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                  int64_t channels) {
  // With 21 channels, whole is 16 and the mask covers 5 lanes; with fewer than 8, whole is 0 and
  // the masked step does all the work.
  const int64_t whole = channels - channels % kLanes;
  const __m256i tail = FirstLanes(channels - whole);
  for (int64_t p = 0; p < pixels; ++p) {
    const int64_t at = p * channels;
    int64_t c = 0;
    for (; c < whole; c += kLanes) {
      // s is indexed by c alone, so it starts over at each pixel. Operands are loaded before the
      // store to the same place, which is what lets y be x or z.
      V v = Combine<kMultiply>(_mm256_loadu_ps(x + at + c), _mm256_loadu_ps(s + c));
      if constexpr (kSum) v = _mm256_add_ps(v, _mm256_loadu_ps(z + at + c));
      _mm256_storeu_ps(y + at + c, v);
    }
    // A channel count that is a multiple of eight leaves nothing for the mask.
    if (c == channels) continue;
    // Masked lanes are neither read nor written, so the row's end may be the buffer's.
    V v = Combine<kMultiply>(_mm256_maskload_ps(x + at + c, tail), _mm256_maskload_ps(s + c, tail));
    if constexpr (kSum) v = _mm256_add_ps(v, _mm256_maskload_ps(z + at + c, tail));
    _mm256_maskstore_ps(y + at + c, tail, v);
  }
}

template <bool kClamp>
inline V Normalized(V x, V mean, V factor, V bias) {
  const V v = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(x, mean), factor), bias);
  // With a NaN, max returns its second operand: the NaN stays, as in the plain Relu.
  if constexpr (kClamp) return _mm256_max_ps(_mm256_setzero_ps(), v);
  return v;
}

template <bool kClamp>
void Normalization(const ChannelNormalizationRows& rows, const float* x, int64_t xStride, float* y,
                   int64_t yStride, int64_t pixels) {
  const int64_t channels = rows.channels;
  const int64_t whole = channels - channels % kLanes;
  const __m256i tail = FirstLanes(channels - whole);
  // The strides move x and y independently of the channel count, so gaps between a band's rows are
  // skipped.
  for (int64_t p = 0; p < pixels; ++p, x += xStride, y += yStride) {
    int64_t c = 0;
    for (; c < whole; c += kLanes) {
      _mm256_storeu_ps(
          y + c,
          Normalized<kClamp>(_mm256_loadu_ps(x + c), _mm256_loadu_ps(rows.mean + c),
                             _mm256_loadu_ps(rows.factor + c), _mm256_loadu_ps(rows.bias + c)));
    }
    if (c == channels) continue;
    const V v = Normalized<kClamp>(
        _mm256_maskload_ps(x + c, tail), _mm256_maskload_ps(rows.mean + c, tail),
        _mm256_maskload_ps(rows.factor + c, tail), _mm256_maskload_ps(rows.bias + c, tail));
    // Where y is a band in a wider image, the lanes past its last channel belong to other
    // channels, which a full store would overwrite.
    _mm256_maskstore_ps(y + c, tail, v);
  }
}

}  // namespace

void ChannelsLastNormalization(const ChannelNormalizationRows& rows, const float* x,
                               int64_t xStride, float* y, int64_t yStride, int64_t pixels) {
  if (rows.clampAtZero) {
    Normalization<true>(rows, x, xStride, y, yStride, pixels);
  } else {
    Normalization<false>(rows, x, xStride, y, yStride, pixels);
  }
}

void ChannelsLastProduct(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                         int64_t channels) {
  // A null z selects the instance that contains no load from it.
  if (z) {
    ChannelsLast<true, true>(x, s, z, y, pixels, channels);
  } else {
    ChannelsLast<true, false>(x, s, z, y, pixels, channels);
  }
}

void ChannelsLastSum(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                     int64_t channels) {
  if (z) {
    ChannelsLast<false, true>(x, s, z, y, pixels, channels);
  } else {
    ChannelsLast<false, false>(x, s, z, y, pixels, channels);
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void ChannelsLastProduct(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                         int64_t channels) {
  avx2::ChannelsLastProduct(x, s, z, y, pixels, channels);
}

void ChannelsLastSum(const float* x, const float* s, const float* z, float* y, int64_t pixels,
                     int64_t channels) {
  avx2::ChannelsLastSum(x, s, z, y, pixels, channels);
}

void ChannelsLastNormalization(const ChannelNormalizationRows& rows, const float* x,
                               int64_t xStride, float* y, int64_t yStride, int64_t pixels) {
  avx2::ChannelsLastNormalization(rows, x, xStride, y, yStride, pixels);
}

}  // namespace ns_qim::runtime
