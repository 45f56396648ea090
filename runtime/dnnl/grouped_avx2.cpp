#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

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
  const int64_t channels = shape.in[1];
  const int64_t width = channels / shape.groups;
  const int64_t stride = window.strides[0];
  // At stride 2 the library's direct kernel outran this one by a fifth on groups of 32.
  const bool sliced = width == 4 || width == 8 || width == 16 || (width == 32 && stride == 1);
  return sliced && channels == shape.groups * width && channels % kSliceChannels == 0 &&
         shape.out[1] == channels && (stride == 1 || stride == 2) && window.strides[1] == stride &&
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
          .padLeft = shape.window.padsBegin[1],
          .groupChannels = shape.in[1] / shape.groups};
}

std::vector<float> GroupedWeights(const GroupedGeometry& geometry, const float* weights) {
  const int64_t width = geometry.groupChannels;
  std::vector<float> packed(static_cast<size_t>(geometry.PackedFloats()));
  for (int64_t s = 0; s < geometry.channels / kSliceChannels; ++s) {
    for (int64_t o = 0; o < kSliceChannels; ++o) {
      const int64_t out = s * kSliceChannels + o;
      for (int64_t c = 0; c < width; ++c) {
        for (int64_t t = 0; t < kTaps; ++t) {
          packed[((s * kTaps + t) * width + c) * kSliceChannels + o] =
              weights[(out * width + c) * kTaps + t];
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

// Results of a row that one block keeps in registers, at stride 1 and 2: with the three weight
// vectors of a tap row and a broadcast source value, 11 make 15 of the 16. Each sum takes nine
// multiply-adds a source channel one after the other, so fewer sums than twice the multiply-add's
// latency leave the units waiting. At stride 1 a twelfth sum made GCC 12 keep some in memory; at
// stride 2 it did not, and rows of 56 results in blocks of 12 and 11 ran a twentieth faster than
// in blocks of 10 and 9, whose broadcasts each meet fewer taps.
constexpr std::array<int64_t, 2> kMostInBlock = {11, 12};
constexpr int64_t kWidestBlock = 12;
// Slices of eight channels in a cache line of 64 bytes.
constexpr int64_t kBandSlices = 2;
// Weights that one band of slices may read, a quarter of a second-level cache of 512 KB.
constexpr int64_t kMostBandBytes = 128 << 10;

// Source columns that `count` neighbouring results' windows cover.
constexpr int64_t Span(int64_t count, int64_t stride) { return (count - 1) * stride + kKernel; }

struct Block {
  const GroupedGeometry& g;
  const float* rows[kKernel];  // The slice's first source channel in each tap row, null in the
                               // padding.
  const float* weights;        // The slice's, kTaps * inputs vectors.
  int64_t inputs;              // Source channels that the slice reads.
  int64_t column;              // The source column of the first window's first tap; may be -1.
  V start;                     // The bias.
  V low, high;                 // The clamp.
  float* out;                  // The block's first result.
  const float* added;          // The addend at `out`, or null.
};

// The block's results, with their addends. The bounds go first: where an operand is NaN, min and
// max return the second, so NaN passes. The block's fields are read once: a store through a float
// pointer might otherwise change them, as far as the compiler knows.
template <int64_t count, int64_t... p>
[[gnu::always_inline]] inline void Stores(const Block& b, const V (&sums)[count],
                                          std::integer_sequence<int64_t, p...>) {
  const int64_t channels = b.g.channels;
  float* const out = b.out;
  const float* const added = b.added;
  const V low = b.low;
  const V high = b.high;
  V results[count] = {sums[p]...};
  if (added != nullptr) {
    ((results[p] = _mm256_add_ps(results[p], _mm256_loadu_ps(added + p * channels))), ...);
  }
  ((_mm256_storeu_ps(out + p * channels, _mm256_min_ps(high, _mm256_max_ps(low, results[p])))),
   ...);
}

// Results of a block whose products of one source channel and one tap row meet first in a part
// sum of their own: result p's lowest tap in the row starts part[p] with a multiplication and
// its highest adds part[p] to sums[p]. Each sum then waits on one addition a row and channel,
// where three multiply-adds in a chain made blocks of eight or fewer wait on the multiply-add's
// latency, and the additions run on units that the multiply-adds leave free. Wider blocks have
// chains enough, and the additions made them slower.
constexpr int64_t kMostPartial = 8;

template <int64_t count>
struct RowSums {
  V sums[count];
  V part[count];
};

// Source column k of a block, which reads columns [first, end), meets tap j of result
// (k - j) / stride, where that divides.
template <int64_t count, int64_t stride, int64_t first, int64_t end, int64_t k, int64_t j>
[[gnu::always_inline]] inline void Tap(V value, const V (&taps)[kKernel], RowSums<count>& row) {
  if constexpr (k >= j && (k - j) % stride == 0 && (k - j) / stride < count) {
    constexpr int64_t p = (k - j) / stride;
    if constexpr (count > kMostPartial) {
      row.sums[p] = _mm256_fmadd_ps(value, taps[j], row.sums[p]);
      return;
    }
    constexpr int64_t lowest = std::max<int64_t>(0, first - p * stride);
    constexpr int64_t highest = std::min<int64_t>(kKernel - 1, end - 1 - p * stride);
    if constexpr (lowest == highest) {
      row.sums[p] = _mm256_fmadd_ps(value, taps[j], row.sums[p]);
    } else if constexpr (j == lowest) {
      row.part[p] = _mm256_mul_ps(value, taps[j]);
    } else {
      row.part[p] = _mm256_fmadd_ps(value, taps[j], row.part[p]);
      if constexpr (j == highest) row.sums[p] = _mm256_add_ps(row.sums[p], row.part[p]);
    }
  }
}

// Source columns that one pointer reaches, as it and one and two pixels on: with the pixel's size
// in a register, each broadcast is one address, and a block of 21 columns needs 7 pointers, where
// one for each would leave too few registers and reload some from memory.
constexpr int64_t kColumnsOfBase = 3;

constexpr int kPairedChannels = 4;  // Of each group of a pair.

// Source channel `c` of the group, or of both groups of a pair, at `pixel`: a pair's eight
// channels are one load, whose in-lane shuffle puts the first group's value in the lower half
// and the second's in the upper.
template <bool paired, int c>
[[gnu::always_inline]] inline V Value(const float* pixel) {
  if constexpr (paired) {
    return _mm256_permute_ps(_mm256_loadu_ps(pixel), c * 0x55);
  } else {
    return _mm256_broadcast_ss(pixel);
  }
}

// Source column k of a block, which reads from column `first` on.
template <int64_t count, int64_t stride, int64_t first, int64_t end, int64_t k, bool paired, int c,
          size_t bases>
[[gnu::always_inline]] inline void Column(const float* const (&at)[bases], int64_t channels,
                                          const V (&taps)[kKernel], RowSums<count>& row) {
  constexpr int64_t read = k - first;
  const V value = Value<paired, c>(at[read / kColumnsOfBase] + read % kColumnsOfBase * channels);
  Tap<count, stride, first, end, k, 0>(value, taps, row);
  Tap<count, stride, first, end, k, 1>(value, taps, row);
  Tap<count, stride, first, end, k, 2>(value, taps, row);
}

// One source channel of the group, whose three tap vectors of the row start at `w`, meets every
// tap of the row.
template <int64_t count, int64_t stride, int64_t first, int64_t end, bool paired, int c,
          size_t bases>
[[gnu::always_inline]] inline void Channel(const float* const (&at)[bases], int64_t channels,
                                           const float* w, int64_t inputs, RowSums<count>& row) {
  const V taps[kKernel] = {_mm256_loadu_ps(w), _mm256_loadu_ps(w + inputs * kSliceChannels),
                           _mm256_loadu_ps(w + 2 * inputs * kSliceChannels)};
  [&]<int64_t... k>(std::integer_sequence<int64_t, k...>) {
    (Column<count, stride, first, end, k + first, paired, c>(at, channels, taps, row), ...);
  }
  (std::make_integer_sequence<int64_t, end - first>());
}

// Steps each pointer of a row on by a channel.
template <size_t bases>
[[gnu::always_inline]] inline void Advance(const float* (&at)[bases]) {
  [&]<size_t... m>(std::index_sequence<m...>) { ((++at[m]), ...); }
  (std::make_index_sequence<bases>());
}

// A block of `count` results. Each source value is broadcast once and meets every tap of its row
// that reads it, so a block of eight at stride 1 loads 13 values for 24 multiply-adds where a
// broadcast for each multiply-add would load 27. `skipFirst` and `skipLast` say that the first or
// the last source column lies in the padding; `paired`, that the slice holds two groups of four.
template <int64_t count, int64_t stride, bool skipFirst, bool skipLast, bool paired>
void RunBlock(const Block& b) {
  constexpr int64_t first = skipFirst ? 1 : 0;
  constexpr int64_t end = Span(count, stride) - (skipLast ? 1 : 0);
  const int64_t channels = b.g.channels;
  // Every index into the sums is a constant, so that they stay in registers.
  constexpr auto results = std::make_integer_sequence<int64_t, count>();
  RowSums<count> row;
  [&]<int64_t... p>(std::integer_sequence<int64_t, p...>) { ((row.sums[p] = b.start), ...); }
  (results);
  constexpr auto bases = std::make_integer_sequence<int64_t, (end - first + 2) / kColumnsOfBase>();
  for (int64_t i = 0; i < kKernel; ++i) {
    if (b.rows[i] == nullptr) continue;
    // From column `first` of the block, so that no pointer is formed before the row; each steps
    // on by a channel.
    const float* at[bases.size()];
    [&]<int64_t... m>(std::integer_sequence<int64_t, m...>) {
      ((at[m] = b.rows[i] + (b.column + first + m * kColumnsOfBase) * channels), ...);
    }
    (bases);
    const int64_t inputs = b.inputs;
    const float* w = b.weights + i * kKernel * inputs * kSliceChannels;
    if constexpr (paired) {
      // Each channel is a shuffle of its own from the same loads.
      [&]<int... c>(std::integer_sequence<int, c...>) {
        (Channel<count, stride, first, end, paired, c>(at, channels, w + c * kSliceChannels, inputs,
                                                       row),
         ...);
      }
      (std::make_integer_sequence<int, kPairedChannels>());
    } else {
      for (int64_t c = 0; c < inputs; ++c) {
        Channel<count, stride, first, end, paired, 0>(at, channels, w + c * kSliceChannels, inputs,
                                                      row);
        Advance(at);
      }
    }
  }
  Stores<count>(b, row.sums, results);
}

// Results one at a time, each tap checked: for windows that reach two or more columns past the
// image, which only padding at the end wider than the window's reach gives.
void RunChecked(const Block& b, int64_t count, bool paired) {
  const GroupedGeometry& g = b.g;
  for (int64_t p = 0; p < count; ++p) {
    // Four sums, so that the multiply-adds do not wait on one chain.
    V parts[4] = {b.start, _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int64_t i = 0; i < kKernel; ++i) {
      if (b.rows[i] == nullptr) continue;
      for (int64_t j = 0; j < kKernel; ++j) {
        const int64_t column = b.column + p * g.stride + j;
        if (column < 0 || column >= g.inWidth) continue;
        const float* w = b.weights + (i * kKernel + j) * b.inputs * kSliceChannels;
        const float* pixel = b.rows[i] + column * g.channels;
        for (int64_t c = 0; c < b.inputs; ++c) {
          const V value = paired ? _mm256_permutevar_ps(_mm256_loadu_ps(pixel),
                                                        _mm256_set1_epi32(static_cast<int>(c)))
                                 : _mm256_broadcast_ss(pixel + c);
          parts[c % 4] =
              _mm256_fmadd_ps(value, _mm256_loadu_ps(w + c * kSliceChannels), parts[c % 4]);
        }
      }
    }
    const V sum[1] = {
        _mm256_add_ps(_mm256_add_ps(parts[0], parts[1]), _mm256_add_ps(parts[2], parts[3]))};
    Block one = b;
    one.out = b.out + p * g.channels;
    one.added = b.added == nullptr ? nullptr : b.added + p * g.channels;
    Stores<1>(one, sum, std::integer_sequence<int64_t, 0>());
  }
}

using BlockKernel = void (*)(const Block&);

// kBlocks[paired][stride - 1][count - 1][skipFirst][skipLast].
template <int64_t count, int64_t stride, bool paired>
constexpr std::array<std::array<BlockKernel, 2>, 2> kPaddings = {
    {{&RunBlock<count, stride, false, false, paired>,
      &RunBlock<count, stride, false, true, paired>},
     {&RunBlock<count, stride, true, false, paired>,
      &RunBlock<count, stride, true, true, paired>}}};

template <int64_t stride, bool paired, size_t... counts>
constexpr auto Counts(std::index_sequence<counts...>) {
  return std::array{kPaddings<counts + 1, stride, paired>...};
}

// Both strides' tables run to the widest block, so that they share a type; stride 1 takes none
// wider than its own limit.
template <bool paired>
constexpr auto kStrides = std::array{Counts<1, paired>(std::make_index_sequence<kWidestBlock>()),
                                     Counts<2, paired>(std::make_index_sequence<kWidestBlock>())};

const std::array kBlocks = {kStrides<false>, kStrides<true>};

// Asks for the weights of slices [from, to) in the second-level cache, while the band before
// them runs: the weights of a network's convolutions rarely stay in any cache from one
// prediction to the next, and the band that reads them would otherwise wait on memory.
void PrefetchWeights(const GroupedGeometry& g, const float* weights, int64_t from, int64_t to) {
  constexpr int64_t kLineFloats = 16;
  const int64_t sliceFloats = kTaps * g.groupChannels * kSliceChannels;
  for (int64_t at = from * sliceFloats; at < to * sliceFloats; at += kLineFloats) {
    _mm_prefetch(reinterpret_cast<const char*>(weights + at), _MM_HINT_T1);
  }
}

}  // namespace

void RunGrouped(const GroupedGeometry& g, const float* source, const float* weights,
                const float* bias, const ConvolutionTail& tail, float* result) {
  const int64_t slices = g.channels / kSliceChannels;
  const int64_t inputs = g.groupChannels;
  // Blocks of nearly equal widths, so that none is left with one or two results: the first
  // `wider` take one more.
  const int64_t most = kMostInBlock[g.stride - 1];
  const int64_t blocks = (g.outWidth + most - 1) / most;
  const int64_t narrow = g.outWidth / blocks;
  const int64_t wider = g.outWidth % blocks;
  const bool paired = g.Paired();
  const auto& forStride = kBlocks[paired ? 1 : 0][g.stride - 1];
  // Filled once: set up again for each group, the block would be zeroed with a string store
  // that took a few percent of the kernel's time.
  Block b{.g = g,
          .rows = {},
          .weights = weights,
          .inputs = inputs,
          .column = 0,
          .start = _mm256_setzero_ps(),
          .low = _mm256_set1_ps(tail.low),
          .high = _mm256_set1_ps(tail.high),
          .out = result,
          .added = nullptr};
  // A band of slices takes every row before the next band. Where the weights of all slices fit
  // well within the second-level cache, the band is every slice: each source line then comes in
  // once, in the order that it lies in memory, where bands of a cache line's width each read
  // the source again, one line of every pixel at a stride, which left stride-2 convolutions of
  // large maps waiting on the far caches. Larger weights take bands of slices that read whole
  // cache lines of the source, a group or two slices of eight, whose weights stay in the nearest
  // caches: all slices at a time went through the weights of all groups once a row, which for
  // groups of 32 on 5 x 5 maps is over a megabyte from the far cache each time.
  const bool everySlice = g.PackedFloats() * static_cast<int64_t>(sizeof(float)) <= kMostBandBytes;
  const int64_t band =
      everySlice ? slices : std::max<int64_t>(kBandSlices, g.groupChannels / kSliceChannels);
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    for (int64_t from = 0; from < slices; from += band) {
      PrefetchWeights(g, weights, from + band, std::min(from + 2 * band, slices));
      for (int64_t y = 0; y < g.outHeight; ++y) {
        float* line = result + ((n * g.outHeight + y) * g.outWidth) * g.channels;
        for (int64_t slice = from; slice < std::min(from + band, slices); ++slice) {
          b.weights = weights + slice * kTaps * inputs * kSliceChannels;
          b.start = bias ? _mm256_loadu_ps(bias + slice * kSliceChannels) : _mm256_setzero_ps();
          const int64_t first = g.SliceFirstInput(slice);
          for (int64_t i = 0; i < kKernel; ++i) {
            const int64_t row = y * g.stride - g.padTop + i;
            b.rows[i] = row < 0 || row >= g.inHeight ? nullptr
                                                     : image + row * g.inWidth * g.channels + first;
          }
          int64_t x = 0;
          for (int64_t block = 0; block < blocks; ++block) {
            const int64_t count = block < wider ? narrow + 1 : narrow;
            b.column = x * g.stride - g.padLeft;
            b.out = line + x * g.channels + slice * kSliceChannels;
            b.added = tail.addend == nullptr ? nullptr : tail.addend + (b.out - result);
            const int64_t end = b.column + Span(count, g.stride);  // Past the last column read.
            if (end > g.inWidth + 1) {
              RunChecked(b, count, paired);
            } else {
              forStride[count - 1][b.column < 0][end > g.inWidth](b);
            }
            x += count;
          }
        }
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunGrouped(const GroupedGeometry& geometry, const float* source, const float* weights,
                const float* bias, const ConvolutionTail& tail, float* result) {
  avx2::RunGrouped(geometry, source, weights, bias, tail, result);
}

}  // namespace ns_qim::runtime
