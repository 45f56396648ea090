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
  const float* rows;  // The block's first row, at the pass's first float.
  int64_t rowStride;  // Floats from one row to the next.
  int64_t depth;
  const float* column;  // The column's weights at the pass's first float.
  float* out;           // The block's first result, at the column's first channel.
  const float* addend;  // At the same place as `out`, or null; read by the last pass.
  int64_t outStride;    // Result channels.
  int64_t lanes;        // Result channels of the column, 1 to 16.
  const float* bias;    // At the column's first channel, or null; read by the first pass.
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
  const float* rows[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) rows[r] = p.rows + r * p.rowStride;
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
    for (int r = 0; r < R; ++r) LoadLanes(p.out + r * p.outStride, p.lanes, low[r], high[r]);
  }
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
        LoadLanes(p.addend + r * p.outStride, p.lanes, sum0, sum1);
        low[r] = _mm256_add_ps(low[r], sum0);
        high[r] = _mm256_add_ps(high[r], sum1);
      }
      // The bounds go first so that a NaN passes through both.
      low[r] = _mm256_min_ps(ceiling, _mm256_max_ps(floor, low[r]));
      high[r] = _mm256_min_ps(ceiling, _mm256_max_ps(floor, high[r]));
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) StoreLanes(p.out + r * p.outStride, p.lanes, low[r], high[r]);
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

}  // namespace

void RunPatchProduct(const PatchGeometry& g, const float* source, const float* weights,
                     const float* bias, const ConvolutionTail& tail, float* result,
                     std::span<std::byte> scratch) {
  const int64_t depth = g.Depth();
  const int64_t packed = g.PackedOutChannels();
  const int64_t columns = packed / kPatchLanes;
  const int64_t imageResults = g.Pixels() * g.outChannels;
  float* gathered = reinterpret_cast<float*>(scratch.data());
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    float* out = result + n * imageResults;
    const float* addend = tail.addend ? tail.addend + n * imageResults : nullptr;
    for (int64_t first = 0; first < g.Pixels(); first += g.blockPixels) {
      const int64_t count = std::min(g.blockPixels, g.Pixels() - first);
      Gather(g, image, first, count, gathered);
      // Blocks of nearly equal size: 9 rows as 5 and 4, where 6 and 3 would leave the second
      // block's multiply-adds waiting on its loads.
      const int64_t blocks = (count + kRows - 1) / kRows;
      for (int64_t start = 0; start < depth; start += kPatchPassDepth) {
        const int64_t passDepth = std::min(kPatchPassDepth, depth - start);
        for (int64_t k = 0; k < columns; ++k) {
          Pass pass{.rows = nullptr,
                    .rowStride = depth,
                    .depth = passDepth,
                    .column = weights + start * packed + k * passDepth * kPatchLanes,
                    .out = nullptr,
                    .addend = nullptr,
                    .outStride = g.outChannels,
                    .lanes = std::min(kPatchLanes, g.outChannels - k * kPatchLanes),
                    .bias = bias ? bias + k * kPatchLanes : nullptr,
                    .first = start == 0,
                    .last = start + passDepth == depth,
                    .low = tail.low,
                    .high = tail.high};
          int64_t row = 0;
          for (int64_t b = 0; b < blocks; ++b) {
            const int64_t size = count / blocks + (b < count % blocks ? 1 : 0);
            const int64_t at = (first + row) * g.outChannels + k * kPatchLanes;
            pass.rows = gathered + row * depth + start;
            pass.out = out + at;
            pass.addend = addend ? addend + at : nullptr;
            kBlocks[size](pass);
            row += size;
          }
        }
      }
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
