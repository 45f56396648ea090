#include <algorithm>
#include <cmath>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/bilinear.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kVector = 8;

}  // namespace

std::vector<BilinearTap> BilinearTaps(int64_t in, int64_t out) {
  std::vector<BilinearTap> taps(static_cast<size_t>(out));
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t o = 0; o < out; ++o) {
    const double at =
        std::clamp((static_cast<double>(o) + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
    const auto first = static_cast<int64_t>(at);
    taps[o] = {.first = first,
               .second = std::min(first + 1, in - 1),
               .weight = static_cast<float>(at - static_cast<double>(first))};
  }
  return taps;
}

bool HasBilinear() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

// A vector's worth of slack past the row, which the last pixel's vectors may read.
size_t BilinearScratchBytes(const BilinearGeometry& geometry) {
  return static_cast<size_t>(geometry.inWidth * geometry.channels + kVector) * sizeof(float);
}

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::runtime::avx2 {
namespace {

constexpr int64_t kVector = 8;

using V = __m256;

// a + w (b - a) for `count` floats, whole vectors first.
void Mix(const float* a, const float* b, float weight, int64_t count, float* to) {
  const V w = _mm256_set1_ps(weight);
  int64_t i = 0;
  for (; i + kVector <= count; i += kVector) {
    const V low = _mm256_loadu_ps(a + i);
    _mm256_storeu_ps(to + i, _mm256_fmadd_ps(w, _mm256_sub_ps(_mm256_loadu_ps(b + i), low), low));
  }
  for (; i < count; ++i) to[i] = std::fma(weight, b[i] - a[i], a[i]);
}

// One result row from the mixed source row. A pixel whose channels end inside a vector stores
// the whole vector where the next pixel of the same image follows, which that pixel then
// overwrites; the last one stores only its own.
void MixColumns(const BilinearGeometry& g, const float* mixed, float* out, const float* end) {
  const int64_t channels = g.channels;
  const int64_t spilled = (channels + kVector - 1) / kVector * kVector;
  for (const BilinearTap& column : g.columns) {
    const float* a = mixed + column.first * channels;
    const float* b = mixed + column.second * channels;
    Mix(a, b, column.weight, out + spilled <= end ? spilled : channels, out);
    out += channels;
  }
}

}  // namespace

void RunBilinear(const BilinearGeometry& g, const float* source, float* result, float* mixed) {
  const int64_t rowFloats = g.inWidth * g.channels;
  const int64_t imageResults = g.OutHeight() * g.OutWidth() * g.channels;
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * rowFloats;
    float* out = result + n * imageResults;
    const float* end = out + imageResults;
    for (const BilinearTap& row : g.rows) {
      Mix(image + row.first * rowFloats, image + row.second * rowFloats, row.weight, rowFloats,
          mixed);
      MixColumns(g, mixed, out, end);
      out += g.OutWidth() * g.channels;
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunBilinear(const BilinearGeometry& geometry, const float* source, float* result,
                 float* scratch) {
  avx2::RunBilinear(geometry, source, result, scratch);
}

}  // namespace ns_qim::runtime
