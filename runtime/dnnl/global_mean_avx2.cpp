#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/global_mean.h"

QIM_BEGIN_TARGET("avx2")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;
constexpr int64_t kLanes = 8;
constexpr int64_t kMostVectors = 8;   // Of sums held in registers: 64 channels.
constexpr int64_t kBlockPixels = 16;  // Summed in registers, chunk after chunk, from L1.

// Loads of the channels of one chunk: whole vectors, and with kPartial a last one that ends inside
// a vector and must not read the next pixel's channels. A masked load costs more than a plain
// one, so chunks of whole vectors make none.
template <bool kPartial>
struct Chunk {
  int64_t vectors;  // 1 to kMostVectors.
  __m256i lastMask;

  V Load(const float* p, int64_t v) const {
    if (kPartial && v + 1 == vectors) return _mm256_maskload_ps(p + v * kLanes, lastMask);
    return _mm256_loadu_ps(p + v * kLanes);
  }
};

// Adds the sums of `count` pixels from `p` on, for the chunk's channels, to `totals`, which has
// room for whole vectors. Two pixels at a time where the chunk is narrow, so that the additions
// do not wait on each other.
template <int64_t kVectors, bool kPartial>
void AddPixels(const Chunk<kPartial>& chunk, const float* p, int64_t count, int64_t step,
               float* totals) {
  constexpr int64_t kSets = kVectors <= 4 ? 2 : 1;
  V sums[kSets][kVectors];
  for (auto& set : sums) {
    for (V& sum : set) sum = _mm256_setzero_ps();
  }
  int64_t i = 0;
  for (; i + kSets <= count; i += kSets) {
    for (int64_t s = 0; s < kSets; ++s) {
      for (int64_t v = 0; v < kVectors; ++v) {
        sums[s][v] = _mm256_add_ps(sums[s][v], chunk.Load(p + (i + s) * step, v));
      }
    }
  }
  for (; i < count; ++i) {
    for (int64_t v = 0; v < kVectors; ++v) {
      sums[0][v] = _mm256_add_ps(sums[0][v], chunk.Load(p + i * step, v));
    }
  }
  for (int64_t v = 0; v < kVectors; ++v) {
    V sum = sums[0][v];
    if constexpr (kSets == 2) sum = _mm256_add_ps(sum, sums[1][v]);
    float* total = totals + v * kLanes;
    _mm256_storeu_ps(total, _mm256_add_ps(_mm256_loadu_ps(total), sum));
  }
}

template <bool kPartial>
using ChunkSum = void (*)(const Chunk<kPartial>&, const float*, int64_t, int64_t, float*);
template <bool kPartial>
constexpr ChunkSum<kPartial> kByVectors[kMostVectors] = {
    AddPixels<1, kPartial>, AddPixels<2, kPartial>, AddPixels<3, kPartial>, AddPixels<4, kPartial>,
    AddPixels<5, kPartial>, AddPixels<6, kPartial>, AddPixels<7, kPartial>, AddPixels<8, kPartial>};

}  // namespace

// Blocks of pixels, each through chunks of up to 64 channels: the image streams through once,
// and each chunk after the first finds its block in the first-level cache.
void GlobalMean(const float* image, int64_t pixels, int64_t channels, float* sums, float* means) {
  std::fill_n(sums, GlobalMeanSumFloats(channels), 0.0f);
  for (int64_t at = 0; at < pixels; at += kBlockPixels) {
    const int64_t count = std::min(kBlockPixels, pixels - at);
    const float* block = image + at * channels;
    for (int64_t first = 0; first < channels; first += kMostVectors * kLanes) {
      const int64_t width = std::min(kMostVectors * kLanes, channels - first);
      const int64_t vectors = (width + kLanes - 1) / kLanes;
      const int64_t rest = width - (vectors - 1) * kLanes;
      if (rest == kLanes) {
        const Chunk<false> chunk{vectors, _mm256_setzero_si256()};
        kByVectors<false>[vectors - 1](chunk, block + first, count, channels, sums + first);
      } else {
        const __m256i mask = FirstLanes(rest);
        const Chunk<true> chunk{vectors, mask};
        kByVectors<true>[vectors - 1](chunk, block + first, count, channels, sums + first);
      }
    }
  }
  const float scale = 1.0f / static_cast<float>(pixels);
  for (int64_t c = 0; c < channels; ++c) means[c] = sums[c] * scale;
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void GlobalMean(const float* image, int64_t pixels, int64_t channels, float* sums, float* means) {
  avx2::GlobalMean(image, pixels, channels, sums, means);
}

}  // namespace ns_qim::runtime
