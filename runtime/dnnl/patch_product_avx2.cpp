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

// The product takes 16 source channels or more, so a pass spans at most this many taps.
constexpr int64_t kMostSegments = kPatchPassDepth / 16 + 2;

// A run of a pass's floats that lie in one place of the packed weights.
struct Segment {
  int64_t weights;       // Of column 0's first float.
  int64_t columnStride;  // Floats from one column of the segment to the next.
  int64_t rowOffset;     // Of its first float in a gathered row, from the pass's first.
  int64_t depth;
};

// One block of rows times one column of weights, over one pass's share of the depth.
struct Pass {
  const float* rows;  // The block's first row, at the pass's first float.
  int64_t rowStride;  // Floats from one row to the next.
  const Segment* segments;
  int64_t segmentCount;
  const float* weights;        // The packed weights.
  int64_t column;              // Of the weights.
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
  for (int64_t s = 0; s < p.segmentCount; ++s) {
    const Segment& segment = p.segments[s];
    const float* column = p.weights + segment.weights + p.column * segment.columnStride;
    const float* rows[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) rows[r] = p.rows + r * p.rowStride + segment.rowOffset;
    for (int64_t c = 0; c < segment.depth; ++c) {
      const V w0 = _mm256_loadu_ps(column + c * kPatchLanes);
      const V w1 = _mm256_loadu_ps(column + c * kPatchLanes + kVector);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const V a = _mm256_broadcast_ss(rows[r] + c);
        low[r] = _mm256_fmadd_ps(a, w0, low[r]);
        high[r] = _mm256_fmadd_ps(a, w1, high[r]);
      }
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

// Result pixel `i` of a region, counted row by row, as a pixel of the map.
int64_t MapPixel(const PatchGeometry& g, const PatchRegion& region, int64_t i) {
  const int64_t width = region.right - region.left;
  return (region.top + i / width) * g.outWidth + region.left + i % width;
}

// The windows of a region's pixels `first` to `first + count - 1` as rows of `rows`, each tap of
// the region in turn, zero where a tap falls into the padding.
void Gather(const PatchGeometry& g, const PatchRegion& region, const float* image, int64_t first,
            int64_t count, float* rows) {
  const size_t runBytes = static_cast<size_t>(g.channels) * sizeof(float);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t pixel = MapPixel(g, region, first + i);
    const int64_t y0 = pixel / g.outWidth * g.strideY - g.padTop;
    const int64_t x0 = pixel % g.outWidth * g.strideX - g.padLeft;
    float* to = rows + i * static_cast<int64_t>(region.slots.size()) * g.channels;
    for (const int64_t slot : region.slots) {
      const int64_t tap = g.taps[slot];
      const int64_t y = y0 + tap / g.kernelWidth * g.dilationY;
      const int64_t x = x0 + tap % g.kernelWidth * g.dilationX;
      if (y < 0 || y >= g.inHeight || x < 0 || x >= g.inWidth) {
        std::memset(to, 0, runBytes);
      } else {
        std::memcpy(to, image + (y * g.inWidth + x) * g.channels, runBytes);
      }
      to += g.channels;
    }
  }
}

// Where the floats `start` to `start + depth - 1` of a region's gathered row lie in the weights.
int64_t SegmentsOf(const PatchGeometry& g, const PatchRegion& region, int64_t start, int64_t depth,
                   Segment* segments) {
  const int64_t packed = g.PackedOutChannels();
  if (!g.byTap) {
    segments[0] = {.weights = start * packed,
                   .columnStride = depth * kPatchLanes,
                   .rowOffset = 0,
                   .depth = depth};
    return 1;
  }
  int64_t count = 0;
  for (int64_t at = start; at < start + depth; ++count) {
    const int64_t index = at / g.channels;
    const int64_t channel = at % g.channels;
    const int64_t run = std::min(g.channels - channel, start + depth - at);
    segments[count] = {
        .weights = (region.slots[index] * g.channels * packed) + channel * kPatchLanes,
        .columnStride = g.channels * kPatchLanes,
        .rowOffset = at - start,
        .depth = run};
    at += run;
  }
  return count;
}

// A region whose windows meet nothing but padding: the bias, the sum and the clamp.
void FillRegion(const PatchGeometry& g, const PatchRegion& region, const float* bias,
                const ConvolutionTail& tail, float* out, const float* addend) {
  for (int64_t i = 0; i < region.Pixels(); ++i) {
    const int64_t at = MapPixel(g, region, i) * g.outChannels;
    for (int64_t k = 0; k < g.outChannels; ++k) {
      float value = bias ? bias[k] : 0.0f;
      if (addend) value += addend[at + k];
      out[at + k] = std::min(tail.high, std::max(tail.low, value));
    }
  }
}

void RunRegion(const PatchGeometry& g, const PatchRegion& region, const float* image,
               const float* weights, const float* bias, const ConvolutionTail& tail, float* out,
               const float* addend, float* gathered) {
  const int64_t depth = static_cast<int64_t>(region.slots.size()) * g.channels;
  if (depth == 0) {
    FillRegion(g, region, bias, tail, out, addend);
    return;
  }
  const int64_t columns = g.PackedOutChannels() / kPatchLanes;
  Segment segments[kMostSegments];
  float* outs[kRows];
  const float* addends[kRows];
  for (int64_t first = 0; first < region.Pixels(); first += g.blockPixels) {
    const int64_t count = std::min(g.blockPixels, region.Pixels() - first);
    Gather(g, region, image, first, count, gathered);
    // Blocks of nearly equal size: 9 rows as 5 and 4, where 6 and 3 would leave the second
    // block's multiply-adds waiting on its loads.
    const int64_t blocks = (count + kRows - 1) / kRows;
    for (int64_t start = 0; start < depth; start += kPatchPassDepth) {
      const int64_t passDepth = std::min(kPatchPassDepth, depth - start);
      Pass pass{.rows = nullptr,
                .rowStride = depth,
                .segments = segments,
                .segmentCount = SegmentsOf(g, region, start, passDepth, segments),
                .weights = weights,
                .column = 0,
                .out = outs,
                .addend = addend ? addends : nullptr,
                .lanes = 0,
                .bias = nullptr,
                .first = start == 0,
                .last = start + passDepth == depth,
                .low = tail.low,
                .high = tail.high};
      for (int64_t k = 0; k < columns; ++k) {
        pass.column = k;
        pass.lanes = std::min(kPatchLanes, g.outChannels - k * kPatchLanes);
        pass.bias = bias ? bias + k * kPatchLanes : nullptr;
        int64_t row = 0;
        for (int64_t b = 0; b < blocks; ++b) {
          const int64_t size = count / blocks + (b < count % blocks ? 1 : 0);
          for (int64_t r = 0; r < size; ++r) {
            const int64_t at =
                MapPixel(g, region, first + row + r) * g.outChannels + k * kPatchLanes;
            outs[r] = out + at;
            addends[r] = addend ? addend + at : nullptr;
          }
          pass.rows = gathered + row * depth + start;
          kBlocks[size](pass);
          row += size;
        }
      }
    }
  }
}

}  // namespace

void RunPatchProduct(const PatchGeometry& g, const float* source, const float* weights,
                     const float* bias, const ConvolutionTail& tail, float* result,
                     std::span<std::byte> scratch) {
  const int64_t imageResults = g.Pixels() * g.outChannels;
  float* gathered = reinterpret_cast<float*>(scratch.data());
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    float* out = result + n * imageResults;
    const float* addend = tail.addend ? tail.addend + n * imageResults : nullptr;
    for (const PatchRegion& region : g.regions) {
      RunRegion(g, region, image, weights, bias, tail, out, addend, gathered);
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
