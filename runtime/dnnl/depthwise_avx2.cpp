#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/depthwise_convolution.h"

namespace ns_qim::runtime {

// What a block at the edge reads in place of the columns outside the source.
alignas(32) constexpr float kZeros[kDepthwiseLanes] = {};

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/activation_vectors_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

constexpr int64_t kMostRows = 7;  // Of the kernel; SuitsDepthwise checks it.

// Loads and stores of one block of channels: whole vectors, or the first lanes of a last block
// that ends inside a vector, which must not touch the channels of the next pixel.
template <bool kPartial>
struct Lanes {
  __m256i mask;
  V Load(const float* p) const {
    if constexpr (kPartial) {
      return _mm256_maskload_ps(p, mask);
    } else {
      return _mm256_loadu_ps(p);
    }
  }
  void Store(float* p, V v) const {
    if constexpr (kPartial) {
      _mm256_maskstore_ps(p, mask, v);
    } else {
      _mm256_storeu_ps(p, v);
    }
  }
};

// One result row: the source rows that its windows meet, and the block of channels at work.
struct Row {
  const DepthwiseGeometry& g;
  const float* lines[kMostRows];  // At the source row's first pixel.
  int64_t taps[kMostRows];        // The kernel row that reads each.
  int64_t count;
  int64_t channel;       // The block's first.
  const float* weights;  // The block's, kernelHeight * kernelWidth vectors.
};

// What is done to the results before they are stored, chosen once a run: a tail of one stage or
// none is a type of its own, so that the loop over stages stays out of the loop over pixels.
struct Bare {
  template <bool kPartial>
  V operator()(V v, const Lanes<kPartial>&, const float*) const {
    return v;
  }
};

struct Clamp {
  V low, high;
  template <bool kPartial>
  V operator()(V v, const Lanes<kPartial>&, const float*) const {
    // The bounds go first: where an operand is NaN, min and max return the second.
    return _mm256_min_ps(high, _mm256_max_ps(low, v));
  }
};

struct HardSwish {
  template <bool kPartial>
  V operator()(V v, const Lanes<kPartial>&, const float*) const {
    return HardSwishVector(v);
  }
};

struct Swish {
  template <bool kPartial>
  V operator()(V v, const Lanes<kPartial>&, const float*) const {
    return SwishVector(v);
  }
};

struct Stages {
  const DepthwiseTail& tail;
  template <bool kPartial>
  V operator()(V v, const Lanes<kPartial>& lanes, const float* addend) const {
    for (size_t i = 0; i < tail.count; ++i) {
      switch (tail.stages[i]) {
        case DepthwiseStage::ADD:
          v = _mm256_add_ps(v, lanes.Load(addend));
          break;
        case DepthwiseStage::CLAMP:
          v = Clamp{_mm256_set1_ps(tail.low), _mm256_set1_ps(tail.high)}(v, lanes, addend);
          break;
        case DepthwiseStage::HARD_SWISH:
          v = HardSwishVector(v);
          break;
        case DepthwiseStage::SWISH:
          v = SwishVector(v);
          break;
      }
    }
    return v;
  }
};

// Whether source column `c` of a block of `P` results is read by any of their taps.
template <int64_t KX, int64_t SX, int64_t DX, int64_t P>
constexpr bool Read(int64_t c) {
  for (int64_t kx = 0; kx < KX; ++kx) {
    const int64_t offset = c - kx * DX;
    if (offset >= 0 && offset % SX == 0 && offset / SX < P) return true;
  }
  return false;
}

// Sums kept for each result of a block of `P`: eight chains of multiply-adds in all, so that
// small blocks, at the edges and at the end of a row, are not held up by the latency of one.
template <int64_t P>
constexpr int64_t kParts = P >= 8 ? 1 : 8 / P;

// Adds the taps of one kernel row, `parity` telling which half of the parts it goes to, for `P`
// neighbouring results whose first source column is `column`. Each source pixel is loaded once
// for all the results of the block that read it. With `kChecked`, columns outside the source
// are read as zeros: a choice of address rather than a branch, so that a block at the edge costs
// what one inside costs.
template <int64_t KX, int64_t SX, int64_t DX, int64_t P, int64_t kParity, bool kChecked,
          bool kPartial>
[[gnu::always_inline]] inline void AddRow(const Row& r, const Lanes<kPartial>& lanes, int64_t i,
                                          int64_t column, V* sums) {
  constexpr int64_t kSpan = (P - 1) * SX + (KX - 1) * DX + 1;
  constexpr int64_t parts = kParts<P>;
  const int64_t step = r.g.channels;
  const float* line = r.lines[i] + r.channel;
  const float* w = r.weights + r.taps[i] * KX * kDepthwiseLanes;
  V taps[KX];
#pragma GCC unroll 8
  for (int64_t kx = 0; kx < KX; ++kx) taps[kx] = _mm256_loadu_ps(w + kx * kDepthwiseLanes);
#pragma GCC unroll 32
  for (int64_t c = 0; c < kSpan; ++c) {
    if (!Read<KX, SX, DX, P>(c)) continue;
    const bool inside = static_cast<uint64_t>(column + c) < static_cast<uint64_t>(r.g.inWidth);
    const V v = lanes.Load(!kChecked || inside ? line + (column + c) * step : kZeros);
#pragma GCC unroll 8
    for (int64_t kx = 0; kx < KX; ++kx) {
      const int64_t offset = c - kx * DX;
      if (offset < 0 || offset % SX != 0 || offset / SX >= P) continue;
      V& sum = sums[offset / SX * parts + (kParity * KX + kx) % parts];
      sum = _mm256_fmadd_ps(v, taps[kx], sum);
    }
  }
}

// The sums of `P` neighbouring results from `x` on, each started at `bias`.
template <int64_t KX, int64_t SX, int64_t DX, int64_t P, bool kChecked, bool kPartial>
[[gnu::always_inline]] inline void Accumulate(const Row& r, const Lanes<kPartial>& lanes, int64_t x,
                                              V bias, V* out) {
  constexpr int64_t parts = kParts<P>;
  V sums[P * parts];
  for (int64_t i = 0; i < P * parts; ++i) sums[i] = i % parts == 0 ? bias : _mm256_setzero_ps();
  const int64_t column = x * SX - r.g.padLeft;
  int64_t i = 0;
  for (; i + 2 <= r.count; i += 2) {
    AddRow<KX, SX, DX, P, 0, kChecked>(r, lanes, i, column, sums);
    AddRow<KX, SX, DX, P, 1, kChecked>(r, lanes, i + 1, column, sums);
  }
  if (i < r.count) AddRow<KX, SX, DX, P, 0, kChecked>(r, lanes, i, column, sums);
  for (int64_t p = 0; p < P; ++p) {
    V sum = sums[p * parts];
    for (int64_t j = 1; j < parts; ++j) sum = _mm256_add_ps(sum, sums[p * parts + j]);
    out[p] = sum;
  }
}

// A block of `P` results of one block of channels from `x` on, of which the first `count` are
// stored. `out` and `addend` are at the row's first pixel and the block's channels.
template <int64_t KX, int64_t SX, int64_t DX, int64_t P, bool kChecked, bool kPartial,
          typename Finish>
[[gnu::always_inline]] inline void Block(const Row& r, const Lanes<kPartial>& lanes, int64_t x,
                                         int64_t count, V bias, const Finish& finish,
                                         const float* addend, float* out) {
  const int64_t step = r.g.channels;
  V sums[P];
  Accumulate<KX, SX, DX, P, kChecked>(r, lanes, x, bias, sums);
  for (int64_t p = 0; p < P && p < count; ++p) {
    const float* added = addend ? addend + (x + p) * step : nullptr;
    lanes.Store(out + (x + p) * step, finish(sums[p], lanes, added));
  }
}

template <int64_t KX, int64_t SX, int64_t DX, typename Finish>
void Run(const DepthwiseGeometry& g, const float* source, const float* weights, const float* bias,
         const Finish& finish, const float* addend, float* result) {
  const int64_t blocks = g.Blocks();
  const int64_t taps = g.kernelHeight * KX;
  const int64_t rest = g.channels - (blocks - 1) * kDepthwiseLanes;
  const Lanes<false> whole{};
  const Lanes<true> partial{_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))};
  // Results from `first` up to `last` have their windows inside the source across.
  const int64_t first = std::min(g.outWidth, (g.padLeft + SX - 1) / SX);
  const int64_t reach = g.inWidth - 1 - (KX - 1) * DX + g.padLeft;
  const int64_t last = reach < 0 ? first : std::clamp(reach / SX + 1, first, g.outWidth);
  const int64_t inImage = g.inHeight * g.inWidth * g.channels;
  const int64_t outRow = g.outWidth * g.channels;
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * inImage;
    for (int64_t y = 0; y < g.outHeight; ++y) {
      const int64_t rowOffset = (n * g.outHeight + y) * outRow;
      float* line = result + rowOffset;
      const float* added = addend ? addend + rowOffset : nullptr;
      Row r{.g = g, .lines = {}, .taps = {}, .count = 0, .channel = 0, .weights = weights};
      for (int64_t ky = 0; ky < g.kernelHeight; ++ky) {
        const int64_t at = y * g.strideY - g.padTop + ky * g.dilationY;
        if (at < 0 || at >= g.inHeight) continue;
        r.lines[r.count] = image + at * g.inWidth * g.channels;
        r.taps[r.count++] = ky;
      }
      // Each block of pixels through every block of channels, so that the source pixels that it
      // reads, which lie side by side, stay in the first-level cache from one block to the next.
      const auto across = [&]<int64_t P, bool kChecked>(int64_t x, int64_t count) {
        for (int64_t b = 0; b < blocks; ++b) {
          r.channel = b * kDepthwiseLanes;
          r.weights = weights + b * taps * kDepthwiseLanes;
          const V start = bias ? _mm256_loadu_ps(bias + r.channel) : _mm256_setzero_ps();
          const float* blockAddend = added ? added + r.channel : nullptr;
          if (b + 1 < blocks || rest == kDepthwiseLanes) {
            Block<KX, SX, DX, P, kChecked>(r, whole, x, count, start, finish, blockAddend,
                                           line + r.channel);
          } else {
            Block<KX, SX, DX, P, kChecked>(r, partial, x, count, start, finish, blockAddend,
                                           line + r.channel);
          }
        }
      };
      // Blocks of eight, each inside the source across or else reading zeros outside it; the
      // last may reach past the row, where it reads zeros and stores nothing, so that a narrow
      // row is one or two blocks rather than many small ones.
      for (int64_t x = 0; x < g.outWidth; x += 8) {
        const int64_t count = std::min<int64_t>(8, g.outWidth - x);
        if (x >= first && x + 8 <= last) {
          across.template operator()<8, false>(x, count);
        } else if (count <= 4) {
          across.template operator()<4, true>(x, count);
        } else {
          across.template operator()<8, true>(x, count);
        }
      }
    }
  }
}

template <int64_t KX, int64_t SX, int64_t DX>
void RunWithTail(const DepthwiseGeometry& g, const float* source, const float* weights,
                 const float* bias, const DepthwiseTail& tail, float* result) {
  const auto run = [&](const auto& finish) {
    Run<KX, SX, DX>(g, source, weights, bias, finish, tail.addend, result);
  };
  if (tail.count == 0) return run(Bare{});
  if (tail.count == 1 && tail.stages[0] == DepthwiseStage::CLAMP) {
    return run(Clamp{_mm256_set1_ps(tail.low), _mm256_set1_ps(tail.high)});
  }
  if (tail.count == 1 && tail.stages[0] == DepthwiseStage::HARD_SWISH) return run(HardSwish{});
  if (tail.count == 1 && tail.stages[0] == DepthwiseStage::SWISH) return run(Swish{});
  run(Stages{tail});
}

using Kernel = void (*)(const DepthwiseGeometry&, const float*, const float*, const float*,
                        const DepthwiseTail&, float*);

template <int64_t KX>
Kernel Choose(int64_t strideX, int64_t dilationX) {
  if (strideX == 1) return dilationX == 1 ? RunWithTail<KX, 1, 1> : RunWithTail<KX, 1, 2>;
  return dilationX == 1 ? RunWithTail<KX, 2, 1> : RunWithTail<KX, 2, 2>;
}

}  // namespace

void RunDepthwise(const DepthwiseGeometry& g, const float* source, const float* weights,
                  const float* bias, const DepthwiseTail& tail, float* result) {
  const Kernel kernel =
      g.kernelWidth == 3 ? Choose<3>(g.strideX, g.dilationX) : Choose<5>(g.strideX, g.dilationX);
  kernel(g, source, weights, bias, tail, result);
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunDepthwise(const DepthwiseGeometry& geometry, const float* source, const float* weights,
                  const float* bias, const DepthwiseTail& tail, float* result) {
  avx2::RunDepthwise(geometry, source, weights, bias, tail, result);
}

}  // namespace ns_qim::runtime
