#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/simd/target.h"
#include "runtime/dnnl/patch_product.h"

QIM_BEGIN_TARGET("avx2,fma")
namespace ns_qim::runtime::avx2 {
namespace {

constexpr int64_t kVector = 8;
constexpr int64_t kRows = 6;  // Pixels of one register block: 12 accumulators.

using V = __m256;

// One block of rows times one column of weights, over one pass's share of the depth.
struct Pass {
  const float* const* rows;  // Each row of the block, at the pass's first float.
  int64_t depth;
  const float* column;         // The column's weights at the pass's first float.
  float* const* out;           // Each row's result, at the column's first channel.
  const float* const* addend;  // At the same places as `out`, or null; read by the last pass.
  int64_t lanes;               // Result channels of the column, 1 to 16.
  const float* bias;           // At the column's first channel, or null; read by the first pass.
  bool first;
  bool last;
  float low;
  float high;
};

// The result channels of a column that exist; the rest are zero on loading and not stored.
inline void LoadLanes(const float* from, int64_t lanes, V& low, V& high) {
  if (lanes == kPatchLanes) {
    low = _mm256_loadu_ps(from);
    high = _mm256_loadu_ps(from + kVector);
    return;
  }
  alignas(32) float lane[kPatchLanes] = {};
  std::memcpy(lane, from, static_cast<size_t>(lanes) * sizeof(float));
  low = _mm256_load_ps(lane);
  high = _mm256_load_ps(lane + kVector);
}

inline void StoreLanes(float* to, int64_t lanes, V low, V high) {
  if (lanes == kPatchLanes) {
    _mm256_storeu_ps(to, low);
    _mm256_storeu_ps(to + kVector, high);
    return;
  }
  alignas(32) float lane[kPatchLanes];
  _mm256_store_ps(lane, low);
  _mm256_store_ps(lane + kVector, high);
  std::memcpy(to, lane, static_cast<size_t>(lanes) * sizeof(float));
}

template <int R>
void MultiplyBlock(const Pass& p) {
  // Fully unrolled, so that the accumulators stay in registers.
  V low[R], high[R];
  if (p.first) {
    V bias0 = _mm256_setzero_ps(), bias1 = _mm256_setzero_ps();
    if (p.bias) LoadLanes(p.bias, p.lanes, bias0, bias1);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      low[r] = bias0;
      high[r] = bias1;
    }
  } else {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) LoadLanes(p.out[r], p.lanes, low[r], high[r]);
  }
  const float* rows[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) rows[r] = p.rows[r];
  for (int64_t c = 0; c < p.depth; ++c) {
    const V w0 = _mm256_loadu_ps(p.column + c * kPatchLanes);
    const V w1 = _mm256_loadu_ps(p.column + c * kPatchLanes + kVector);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const V a = _mm256_broadcast_ss(rows[r] + c);
      low[r] = _mm256_fmadd_ps(a, w0, low[r]);
      high[r] = _mm256_fmadd_ps(a, w1, high[r]);
    }
  }
  if (p.last) {
    const V floor = _mm256_set1_ps(p.low), ceiling = _mm256_set1_ps(p.high);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      if (p.addend) {
        V sum0, sum1;
        LoadLanes(p.addend[r], p.lanes, sum0, sum1);
        low[r] = _mm256_add_ps(low[r], sum0);
        high[r] = _mm256_add_ps(high[r], sum1);
      }
      // The bounds go first so that a NaN passes through both.
      low[r] = _mm256_min_ps(ceiling, _mm256_max_ps(floor, low[r]));
      high[r] = _mm256_min_ps(ceiling, _mm256_max_ps(floor, high[r]));
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) StoreLanes(p.out[r], p.lanes, low[r], high[r]);
}

using BlockFunction = void (*)(const Pass&);
constexpr BlockFunction kBlocks[kRows + 1] = {nullptr,          MultiplyBlock<1>, MultiplyBlock<2>,
                                              MultiplyBlock<3>, MultiplyBlock<4>, MultiplyBlock<5>,
                                              MultiplyBlock<6>};

// The windows of result pixels `first` to `first + count - 1` of an image as rows of `rows`, zero
// where a tap falls into the padding.
void Gather(const PatchGeometry& g, const float* image, int64_t first, int64_t count, float* rows) {
  const int64_t depth = g.Depth();
  const size_t runBytes = static_cast<size_t>(g.channels) * sizeof(float);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t y0 = (first + i) / g.outWidth * g.strideY - g.padTop;
    const int64_t x0 = (first + i) % g.outWidth * g.strideX - g.padLeft;
    float* to = rows + i * depth;
    for (int64_t ky = 0; ky < g.kernelHeight; ++ky) {
      const int64_t y = y0 + ky;
      for (int64_t kx = 0; kx < g.kernelWidth; ++kx, to += g.channels) {
        const int64_t x = x0 + kx;
        if (y < 0 || y >= g.inHeight || x < 0 || x >= g.inWidth) {
          std::memset(to, 0, runBytes);
        } else {
          std::memcpy(to, image + (y * g.inWidth + x) * g.channels, runBytes);
        }
      }
    }
  }
}

// Where a block of `count` rows lies, the source's and the results', and how deep a pass goes.
struct Block {
  const float* rows[kRows] = {};  // At the first float of the depth.
  float* out[kRows] = {};         // At the first result channel.
  const float* addend[kRows] = {};
  int64_t count = 0;
};

// Blocks of nearly equal size: 9 rows as 5 and 4, where 6 and 3 would leave the second block's
// multiply-adds waiting on its loads. Calls `visit(first, size)` for each.
template <class Visit>
void SplitRows(int64_t count, Visit visit) {
  const int64_t blocks = (count + kRows - 1) / kRows;
  for (int64_t b = 0, row = 0; b < blocks; ++b) {
    const int64_t size = count / blocks + (b < count % blocks ? 1 : 0);
    visit(row, size);
    row += size;
  }
}

// The blocks of rows of one pass over the depth, as SplitRows cuts a block of pixels.
struct PassBlocks {
  static constexpr int64_t kMost = (kPatchBlockPixels + kRows - 1) / kRows;
  Block blocks[kMost];
  int64_t count = 0;
};

// Every block of rows times every column of result channels, over the depth
// [start, start + depth). Each block passes over every column before the next block starts, which
// measured 1 to 2 % faster in all on one AVX2 core (DeepLabV3 at 256 x 144 13.6 against 13.9 ms,
// ResNet-50 at 224 x 224 72.5 against 73.3 ms), while one pass's weights fit in half the
// second-level cache. Past that each block would fetch them again from the last level, and so
// each column, which the first-level cache holds, passes over every block instead, and the rows
// of the pass, which the second-level cache holds, are read again: 3 x 3 of 512 to 512 channels
// on 7 x 7 took 2.13 against 2.21 ms, where the same order for 128 and 256 result channels took
// 4 % longer.
void MultiplyPass(const PatchGeometry& g, const PassBlocks& pass, const float* weights,
                  int64_t columnStride, int64_t start, int64_t depth, const float* bias, bool first,
                  bool last, const ConvolutionTail& tail) {
  const int64_t columns = (g.outChannels + kPatchLanes - 1) / kPatchLanes;
  const auto multiply = [&](const Block& block, int64_t k) {
    const float* rows[kRows];
    float* out[kRows];
    const float* addend[kRows];
    for (int64_t r = 0; r < block.count; ++r) {
      rows[r] = block.rows[r] + start;
      out[r] = block.out[r] + k * kPatchLanes;
      addend[r] = block.addend[r] ? block.addend[r] + k * kPatchLanes : nullptr;
    }
    const Pass one{.rows = rows,
                   .depth = depth,
                   .column = weights + k * columnStride,
                   .out = out,
                   .addend = block.addend[0] ? addend : nullptr,
                   .lanes = std::min(kPatchLanes, g.outChannels - k * kPatchLanes),
                   .bias = bias ? bias + k * kPatchLanes : nullptr,
                   .first = first,
                   .last = last,
                   .low = tail.low,
                   .high = tail.high};
    kBlocks[block.count](one);
  };
  constexpr int64_t kCachedPassBytes = int64_t{256} << 10;
  const bool columnsOuter =
      depth * columns * kPatchLanes * static_cast<int64_t>(sizeof(float)) > kCachedPassBytes;
  if (columnsOuter) {
    for (int64_t k = 0; k < columns; ++k) {
      for (int64_t b = 0; b < pass.count; ++b) multiply(pass.blocks[b], k);
    }
  } else {
    for (int64_t b = 0; b < pass.count; ++b) {
      for (int64_t k = 0; k < columns; ++k) multiply(pass.blocks[b], k);
    }
  }
}

void RunWindows(const PatchGeometry& g, const float* image, const float* weights, const float* bias,
                const ConvolutionTail& tail, float* out, const float* addend, float* gathered) {
  const int64_t depth = g.Depth();
  const int64_t packed = g.PackedOutChannels();
  for (int64_t first = 0; first < g.Pixels(); first += g.blockPixels) {
    const int64_t count = std::min(g.blockPixels, g.Pixels() - first);
    Gather(g, image, first, count, gathered);
    PassBlocks pass;
    SplitRows(count, [&](int64_t row, int64_t size) {
      Block& block = pass.blocks[pass.count++];
      block.count = size;
      for (int64_t r = 0; r < size; ++r) {
        const int64_t at = (first + row + r) * g.outChannels;
        block.rows[r] = gathered + (row + r) * depth;
        block.out[r] = out + at;
        block.addend[r] = addend ? addend + at : nullptr;
      }
    });
    for (int64_t start = 0; start < depth; start += kPatchPassDepth) {
      const int64_t passDepth = std::min(kPatchPassDepth, depth - start);
      MultiplyPass(g, pass, weights + start * packed, passDepth * kPatchLanes, start, passDepth,
                   bias, start == 0, start + passDepth == depth, tail);
    }
  }
}

// Tap by tap: the results start from the bias, each tap adds its product where it meets the
// source, and the sum and the clamp come last.
void RunTaps(const PatchGeometry& g, const float* image, const float* weights, const float* bias,
             const ConvolutionTail& tail, float* out, const float* addend) {
  const int64_t pixels = g.Pixels();
  for (int64_t i = 0; i < pixels; ++i) {
    float* to = out + i * g.outChannels;
    if (bias) {
      std::memcpy(to, bias, static_cast<size_t>(g.outChannels) * sizeof(float));
    } else {
      std::memset(to, 0, static_cast<size_t>(g.outChannels) * sizeof(float));
    }
  }
  const int64_t channels = g.channels;
  const int64_t tapFloats = channels * g.PackedOutChannels();
  for (size_t slot = 0; slot < g.taps.size(); ++slot) {
    const PatchTap& tap = g.taps[slot];
    const int64_t width = tap.right - tap.left;
    // Source row and column of result (0, 0) at this tap.
    const int64_t y0 = tap.tap / g.kernelWidth * g.dilationY - g.padTop;
    const int64_t x0 = tap.tap % g.kernelWidth * g.dilationX - g.padLeft;
    for (int64_t first = 0; first < tap.Pixels(); first += g.blockPixels) {
      const int64_t count = std::min(g.blockPixels, tap.Pixels() - first);
      PassBlocks pass;
      SplitRows(count, [&](int64_t row, int64_t size) {
        Block& block = pass.blocks[pass.count++];
        block.count = size;
        for (int64_t r = 0; r < size; ++r) {
          const int64_t y = tap.top + (first + row + r) / width;
          const int64_t x = tap.left + (first + row + r) % width;
          const int64_t from = (y * g.strideY + y0) * g.inWidth + x * g.strideX + x0;
          block.rows[r] = image + from * channels;
          block.out[r] = out + (y * g.outWidth + x) * g.outChannels;
          block.addend[r] = nullptr;
        }
      });
      for (int64_t start = 0; start < channels; start += kPatchPassDepth) {
        const int64_t passDepth = std::min(kPatchPassDepth, channels - start);
        MultiplyPass(g, pass, weights + slot * tapFloats + start * kPatchLanes,
                     channels * kPatchLanes, start, passDepth, nullptr, false, false, tail);
      }
    }
  }
  if (!addend && tail.low == -__builtin_inff() && tail.high == __builtin_inff()) return;
  const V floor = _mm256_set1_ps(tail.low), ceiling = _mm256_set1_ps(tail.high);
  const int64_t count = pixels * g.outChannels;
  int64_t i = 0;
  for (; i + kVector <= count; i += kVector) {
    V value = _mm256_loadu_ps(out + i);
    if (addend) value = _mm256_add_ps(value, _mm256_loadu_ps(addend + i));
    _mm256_storeu_ps(out + i, _mm256_min_ps(ceiling, _mm256_max_ps(floor, value)));
  }
  for (; i < count; ++i) {
    const float value = out[i] + (addend ? addend[i] : 0.0f);
    // Comparisons, which a NaN fails, so that it passes as it does through the vectors.
    out[i] = value < tail.low ? tail.low : (value > tail.high ? tail.high : value);
  }
}

}  // namespace

void RunPatchProduct(const PatchGeometry& g, const float* source, const float* weights,
                     const float* bias, const ConvolutionTail& tail, float* result,
                     std::span<std::byte> scratch) {
  const int64_t imageResults = g.Pixels() * g.outChannels;
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    float* out = result + n * imageResults;
    const float* addend = tail.addend ? tail.addend + n * imageResults : nullptr;
    if (g.byTap) {
      RunTaps(g, image, weights, bias, tail, out, addend);
    } else {
      RunWindows(g, image, weights, bias, tail, out, addend,
                 reinterpret_cast<float*>(scratch.data()));
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunPatchProduct(const PatchGeometry& geometry, const float* source, const float* weights,
                     const float* bias, const ConvolutionTail& tail, float* result,
                     std::span<std::byte> scratch) {
  avx2::RunPatchProduct(geometry, source, weights, bias, tail, result, scratch);
}

}  // namespace ns_qim::runtime
