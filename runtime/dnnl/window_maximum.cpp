/*
 * Takes each channel's maximum over one window, in a portable and an AVX2 form behind one function
 * pointer. Both start from the window's first pixel, which is read before any loop test, and then
 * pass the other taps row by row. The portable form walks the window once and keeps its running
 * maxima in the result; the AVX2 form walks it once for each group of channels, with the maxima in
 * local variables. Both replace by the same rule, so they agree on NaN and ties.
 */
#include "runtime/dnnl/window_maximum.h"

#include <algorithm>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"

namespace ns_qim::runtime {
namespace {

// A kept NaN fails both tests against a number and stays; of equal values, such as 0 and -0, the
// earlier stays.
inline float Larger(float tap, float kept) { return tap > kept || tap != tap ? tap : kept; }

void PortableWindowMaximum(const float* first, int64_t rows, int64_t columns, int64_t rowStride,
                           int64_t channels, float* out) {
  std::copy_n(first, channels, out);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = i == 0 ? 1 : 0; j < columns; ++j) {
      const float* tap = first + i * rowStride + j * channels;
      for (int64_t c = 0; c < channels; ++c) out[c] = Larger(tap[c], out[c]);
    }
  }
}

}  // namespace
}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2")
namespace ns_qim::runtime::avx2 {
namespace {

constexpr int64_t kVector = 8;
constexpr int64_t kVectors = 4;  // Kept in registers while every tap passes.

using V = __m256;

// A tap replaces the maximum kept where it is larger or NaN.
inline V Larger(V tap, V kept) {
  // A plain _mm256_max_ps returns its second operand when either is NaN, so in either order it
  // would lose a NaN from one side.
  const V replaces =
      _mm256_or_ps(_mm256_cmp_ps(tap, kept, _CMP_GT_OQ), _mm256_cmp_ps(tap, tap, _CMP_UNORD_Q));
  return _mm256_blendv_ps(kept, tap, replaces);
}

template <int64_t count>
inline void Vectors(const float* first, int64_t rows, int64_t columns, int64_t rowStride,
                    int64_t channels, float* out) {
  V kept[count];
  for (int64_t v = 0; v < count; ++v) kept[v] = _mm256_loadu_ps(first + v * kVector);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = i == 0 ? 1 : 0; j < columns; ++j) {
      // The step is the whole pixel, though only count * kVector of its channels are read here.
      const float* tap = first + i * rowStride + j * channels;
      for (int64_t v = 0; v < count; ++v) {
        kept[v] = Larger(_mm256_loadu_ps(tap + v * kVector), kept[v]);
      }
    }
  }
  for (int64_t v = 0; v < count; ++v) _mm256_storeu_ps(out + v * kVector, kept[v]);
}

void WindowMaximum(const float* first, int64_t rows, int64_t columns, int64_t rowStride,
                   int64_t channels, float* out) {
  int64_t c = 0;
  // With 45 channels, one pass takes 32, the next 8, and the scalar loop the last 5.
  for (; c + kVectors * kVector <= channels; c += kVectors * kVector) {
    Vectors<kVectors>(first + c, rows, columns, rowStride, channels, out + c);
  }
  for (; c + kVector <= channels; c += kVector) {
    Vectors<1>(first + c, rows, columns, rowStride, channels, out + c);
  }
  // A full vector here would read past the pixel and write past the end of out.
  for (; c < channels; ++c) {
    float kept = first[c];
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = i == 0 ? 1 : 0; j < columns; ++j) {
        const float tap = first[i * rowStride + j * channels + c];
        kept = tap > kept || tap != tap ? tap : kept;
      }
    }
    out[c] = kept;
  }
}

}  // namespace
}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

// The AVX2 form must be reached only through this test, since other processors would fault on its
// instructions.
WindowMaximum ChooseWindowMaximum() {
  return (CpuFeatures & kCpuAvx2) != 0 ? avx2::WindowMaximum : PortableWindowMaximum;
}

}  // namespace ns_qim::runtime
