#include <algorithm>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/grouped_convolution.h"

namespace ns_qim::runtime {

constexpr int64_t kKernel = 3;
constexpr int64_t kTaps = kKernel * kKernel;

bool SuitsGrouped(const ConvolutionShape& shape) {
  // The kernel is AVX2 and FMA code; older processors keep the library's kernels.
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  const DnnlWindow& window = shape.window;
  if (shape.in.size() != 4 || shape.groups < 2 || window.kernel != Dims{kKernel, kKernel}) {
    return false;
  }
  const int64_t stride = window.strides[0];
  return shape.in[1] == shape.groups * kGroupChannels && shape.out[1] == shape.in[1] &&
         (stride == 1 || stride == 2) && window.strides[1] == stride &&
         window.dilations == Dims{1, 1} && window.padsBegin[0] <= 1 && window.padsBegin[1] <= 1;
}

GroupedGeometry GroupedGeometryOf(const ConvolutionShape& shape) {
  return {.batch = shape.in[0],
          .inHeight = shape.in[2],
          .inWidth = shape.in[3],
          .channels = shape.in[1],
          .outHeight = shape.out[2],
          .outWidth = shape.out[3],
          .stride = shape.window.strides[0],
          .padTop = shape.window.padsBegin[0],
          .padLeft = shape.window.padsBegin[1]};
}

std::vector<float> GroupedWeights(const GroupedGeometry& geometry, const float* weights) {
  const int64_t groups = geometry.channels / kGroupChannels;
  std::vector<float> packed(geometry.channels * kGroupChannels * kTaps);
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t o = 0; o < kGroupChannels; ++o) {
      for (int64_t c = 0; c < kGroupChannels; ++c) {
        for (int64_t t = 0; t < kTaps; ++t) {
          const float w = weights[((g * kGroupChannels + o) * kGroupChannels + c) * kTaps + t];
          packed[((g * kTaps + t) * kGroupChannels + c) * kGroupChannels + o] = w;
        }
      }
    }
  }
  return packed;
}

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

constexpr int64_t kBlock = 8;  // Result pixels of a row that share each weight vector loaded.
constexpr int64_t kHalfBlock = 4;

struct Row {
  const GroupedGeometry& g;
  const float* image;    // The image's first source pixel.
  const float* weights;  // The group's, kTaps * 8 vectors.
  int64_t group;
  int64_t y0;  // The source row of the window's first tap row; may lie in the padding.
};

// Sums kept for each of `count` results: few results alone would wait on the latency of each
// multiply-add, so they split their channels among several sums.
constexpr int64_t Parts(int64_t count) { return count < 4 ? 4 : 1; }

// Adds the taps of `count` neighbouring results, from `x`, whose windows lie inside the image
// across; rows above or below it are skipped whole.
template <int64_t count>
inline void Accumulate(const Row& r, int64_t x, V* sums) {
  const GroupedGeometry& g = r.g;
  const int64_t step = g.stride * g.channels;  // From one result's window to the next.
  for (int64_t i = 0; i < kKernel; ++i) {
    const int64_t y = r.y0 + i;
    if (y < 0 || y >= g.inHeight) continue;
    const float* line = r.image + (y * g.inWidth + x * g.stride - g.padLeft) * g.channels +
                        r.group * kGroupChannels;
    for (int64_t j = 0; j < kKernel; ++j) {
      const float* w = r.weights + (i * kKernel + j) * kGroupChannels * kGroupChannels;
      // A pointer for each result, so that every broadcast below is a fixed offset from one.
      const float* pixels[count];
      for (int64_t p = 0; p < count; ++p) pixels[p] = line + j * g.channels + p * step;
      for (int64_t c = 0; c < kGroupChannels; ++c) {
        const V column = _mm256_loadu_ps(w + c * kGroupChannels);
        for (int64_t p = 0; p < count; ++p) {
          V& sum = sums[p * Parts(count) + c % Parts(count)];
          sum = _mm256_fmadd_ps(_mm256_broadcast_ss(pixels[p] + c), column, sum);
        }
      }
    }
  }
}

// One result whose window may reach past either side of the image.
inline V Edge(const Row& r, int64_t x, V sum) {
  const GroupedGeometry& g = r.g;
  V parts[Parts(1)] = {sum, _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (int64_t i = 0; i < kKernel; ++i) {
    const int64_t y = r.y0 + i;
    if (y < 0 || y >= g.inHeight) continue;
    for (int64_t j = 0; j < kKernel; ++j) {
      const int64_t column = x * g.stride - g.padLeft + j;
      if (column < 0 || column >= g.inWidth) continue;
      const float* w = r.weights + (i * kKernel + j) * kGroupChannels * kGroupChannels;
      const float* pixel =
          r.image + (y * g.inWidth + column) * g.channels + r.group * kGroupChannels;
      for (int64_t c = 0; c < kGroupChannels; ++c) {
        V& part = parts[c % Parts(1)];
        part = _mm256_fmadd_ps(_mm256_broadcast_ss(pixel + c),
                               _mm256_loadu_ps(w + c * kGroupChannels), part);
      }
    }
  }
  return _mm256_add_ps(_mm256_add_ps(parts[0], parts[1]), _mm256_add_ps(parts[2], parts[3]));
}

// Results from `x` on in blocks of `count` while a whole block fits before `last`; returns where
// the blocks end.
template <int64_t count, typename Store>
inline int64_t Blocks(const Row& r, int64_t x, int64_t last, V start, float* out,
                      const Store& store) {
  constexpr int64_t parts = Parts(count);
  for (; x + count <= last; x += count) {
    V sums[count * parts];
    for (int64_t i = 0; i < count * parts; ++i) {
      sums[i] = i % parts == 0 ? start : _mm256_setzero_ps();
    }
    Accumulate<count>(r, x, sums);
    for (int64_t p = 0; p < count; ++p) {
      V sum = sums[p * parts];
      for (int64_t i = 1; i < parts; ++i) sum = _mm256_add_ps(sum, sums[p * parts + i]);
      store(out + (x + p) * r.g.channels, sum);
    }
  }
  return x;
}

}  // namespace

void RunGrouped(const GroupedGeometry& g, const float* source, const float* weights,
                const float* bias, float low, float high, float* result) {
  const int64_t groups = g.channels / kGroupChannels;
  // Results from `first` up to `last` have their windows inside the image across.
  const int64_t first = (g.padLeft + g.stride - 1) / g.stride;
  // Where the last window inside starts, counted in the source's columns from the padding's first.
  const int64_t reach = g.inWidth - kKernel + g.padLeft;
  const int64_t last =
      reach < 0 ? first : std::max(first, std::min(g.outWidth, reach / g.stride + 1));
  const V lowest = _mm256_set1_ps(low), highest = _mm256_set1_ps(high);
  // The bounds go first: where an operand is NaN, min and max return the second, so NaN passes.
  const auto store = [&](float* out, V sum) {
    _mm256_storeu_ps(out, _mm256_min_ps(highest, _mm256_max_ps(lowest, sum)));
  };
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    for (int64_t y = 0; y < g.outHeight; ++y) {
      float* line = result + ((n * g.outHeight + y) * g.outWidth) * g.channels;
      for (int64_t group = 0; group < groups; ++group) {
        const Row r{.g = g,
                    .image = image,
                    .weights = weights + group * kTaps * kGroupChannels * kGroupChannels,
                    .group = group,
                    .y0 = y * g.stride - g.padTop};
        const V start = bias ? _mm256_loadu_ps(bias + group * kGroupChannels) : _mm256_setzero_ps();
        float* out = line + group * kGroupChannels;
        const auto edge = [&](int64_t x) { store(out + x * g.channels, Edge(r, x, start)); };
        int64_t x = 0;
        for (; x < std::min(first, g.outWidth); ++x) edge(x);
        x = Blocks<kBlock>(r, x, last, start, out, store);
        x = Blocks<kHalfBlock>(r, x, last, start, out, store);
        x = Blocks<1>(r, x, last, start, out, store);
        for (; x < g.outWidth; ++x) edge(x);
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunGrouped(const GroupedGeometry& geometry, const float* source, const float* weights,
                const float* bias, float low, float high, float* result) {
  avx2::RunGrouped(geometry, source, weights, bias, low, high, result);
}

}  // namespace ns_qim::runtime
