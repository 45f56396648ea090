#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/winograd_convolution.h"

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/tile_products_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

constexpr int64_t kVector = 8;

using V = __m256;

inline V Load(const float* p) { return _mm256_loadu_ps(p); }
inline void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V Splat(float x) { return _mm256_set1_ps(x); }
inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V MulAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }      // a b + c
inline V NegMulAdd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }  // c - a b

// d0..d5 to B^T d, the patch transform along one axis, for the points 0, 3/2, -3/2, 2/3, -2/3
// and infinity. Those points round about a third as much as 0, 1, -1, 2 and -2 on random data
// (measured in double on 256 channels), where a deep network's results stacked up the error of
// its convolutions past 1e-4 of the largest; each pair of opposite points shares its terms.
inline void PatchRows(const V* d, V* r) {
  const V outer = Splat(97.0f / 36), nineQuarters = Splat(9.0f / 4), fourNinths = Splat(4.0f / 9);
  const V threeHalves = Splat(3.0f / 2), twoThirds = Splat(2.0f / 3);
  const V even1 = NegMulAdd(fourNinths, d[2], d[4]);
  const V odd1 = _mm256_fmsub_ps(threeHalves, d[3], _mm256_mul_ps(twoThirds, d[1]));
  const V even2 = NegMulAdd(nineQuarters, d[2], d[4]);
  const V odd2 = _mm256_fmsub_ps(twoThirds, d[3], _mm256_mul_ps(threeHalves, d[1]));
  r[0] = NegMulAdd(outer, d[2], Add(d[0], d[4]));
  r[1] = Add(even1, odd1);
  r[2] = Sub(even1, odd1);
  r[3] = Add(even2, odd2);
  r[4] = Sub(even2, odd2);
  r[5] = NegMulAdd(outer, d[3], Add(d[1], d[5]));
}

// m0..m5 to A^T m, the product transform along one axis: the powers of each point.
inline void ProductRows(const V* m, V* o) {
  const V sum12 = Add(m[1], m[2]), dif12 = Sub(m[1], m[2]);
  const V sum34 = Add(m[3], m[4]), dif34 = Sub(m[3], m[4]);
  o[0] = Add(Add(m[0], sum12), sum34);
  o[1] = MulAdd(Splat(3.0f / 2), dif12, _mm256_mul_ps(Splat(2.0f / 3), dif34));
  o[2] = MulAdd(Splat(9.0f / 4), sum12, _mm256_mul_ps(Splat(4.0f / 9), sum34));
  o[3] = MulAdd(Splat(27.0f / 8), dif12, MulAdd(Splat(8.0f / 27), dif34, m[5]));
}

struct Walk {
  const WinogradGeometry& g;
  const float* weights;  // Transformed.
  int64_t tiles;         // Of one image.
  int64_t packed;        // Result channels with those of the last column's padding.
  float* patches;        // [point][tile of the block][channel]
  float* products;       // [point][tile of the block][packed result channel]
};

// Transforms the patch of tile `tile` of an image into row `row` of each point's patches.
void TransformPatch(const Walk& w, const float* image, int64_t tile, int64_t row) {
  const WinogradGeometry& g = w.g;
  const int64_t y0 = TileOrigin(tile / g.TilesAcross(), kWinogradTile, g.dilationY) - g.padTop;
  const int64_t x0 = TileOrigin(tile % g.TilesAcross(), kWinogradTile, g.dilationX) - g.padLeft;
  const bool inside = y0 >= 0 && x0 >= 0 && y0 + (kWinogradPatch - 1) * g.dilationY < g.inHeight &&
                      x0 + (kWinogradPatch - 1) * g.dilationX < g.inWidth;
  const int64_t pointStride = g.blockTiles * g.channels;
  float* out = w.patches + row * g.channels;
  for (int64_t c = 0; c < g.channels; c += kVector) {
    const float* channels = image + c / kVector * g.inBlockStep;
    V d[kWinogradPatch][kWinogradPatch];
    for (int64_t i = 0; i < kWinogradPatch; ++i) {
      const int64_t y = y0 + i * g.dilationY;
      for (int64_t j = 0; j < kWinogradPatch; ++j) {
        const int64_t x = x0 + j * g.dilationX;
        const bool valid = inside || (y >= 0 && y < g.inHeight && x >= 0 && x < g.inWidth);
        d[i][j] =
            valid ? Load(channels + (y * g.inWidth + x) * g.inPixelStep) : _mm256_setzero_ps();
      }
    }
    StoreTransformedPatch<kWinogradPatch, PatchRows>(d, out + c, pointStride);
  }
}

static_assert(kWinogradLanes == kTileColumnLanes);

void MultiplyPoints(const Walk& w, const float* weights, int64_t count) {
  const int64_t channels = w.g.channels;
  const int64_t columns = w.packed / kWinogradLanes;
  for (int64_t p = 0; p < kWinogradPoints; ++p) {
    const float* patches = w.patches + p * w.g.blockTiles * channels;
    float* products = w.products + p * w.g.blockTiles * w.packed;
    for (int64_t k = 0; k < columns; ++k) {
      const float* column = weights + (p * columns + k) * channels * kWinogradLanes;
      for (int64_t t = 0; t < count; t += kTileRows) {
        const int64_t rows = std::min(kTileRows, count - t);
        kTileBlocks[rows](patches + t * channels, channels, column,
                          products + t * w.packed + k * kWinogradLanes, w.packed);
      }
    }
  }
}

// Transforms row `row` of the products into tile `tile` of an image's result; `source` is the
// image's first source value.
void TransformProducts(const Walk& w, const float* bias, const ConvolutionTail& tail, int64_t image,
                       const float* source, int64_t tile, int64_t row, float* result) {
  const WinogradGeometry& g = w.g;
  const int64_t y0 = TileOrigin(tile / g.TilesAcross(), kWinogradTile, g.dilationY);
  const int64_t x0 = TileOrigin(tile % g.TilesAcross(), kWinogradTile, g.dilationX);
  const int64_t height = TileResults(y0, kWinogradTile, g.dilationY, g.outHeight);
  const int64_t width = TileResults(x0, kWinogradTile, g.dilationX, g.outWidth);
  const int64_t pointStride = g.blockTiles * w.packed;
  const float* in = w.products + row * w.packed;
  const int64_t imageOffset = image * g.outHeight * g.outWidth * g.outChannels;
  const V low = Splat(tail.low), high = Splat(tail.high);
  for (int64_t k = 0; k < g.outChannels; k += kVector) {
    V sums[kWinogradTile][kWinogradTile];
    if (TransformTileProducts<kWinogradTile, kWinogradPatch, ProductRows>(in + k, pointStride,
                                                                          height, width, sums)) {
      // The points 3/2 and -3/2 differ by 24/65 of the middle tap.
      SumTileDirectly<kWinogradTile>(
          g, tile,
          [&](int64_t c, V(&taps)[3][3]) {
            ReadBackTaps<kWinogradPatch>(w.weights, w.packed, g.channels, k, c, 65.0f / 24, taps);
          },
          [&](int64_t c, int64_t y, int64_t x) {
            return source[c / kVector * g.inBlockStep + c % kVector +
                          (y * g.inWidth + x) * g.inPixelStep];
          },
          sums);
    }
    const V offset = bias ? Load(bias + k) : _mm256_setzero_ps();
    for (int64_t i = 0; i < height; ++i) {
      for (int64_t j = 0; j < width; ++j) {
        const int64_t at =
            imageOffset + k / kVector * g.outBlockStep +
            ((y0 + i * g.dilationY) * g.outWidth + x0 + j * g.dilationX) * g.outPixelStep;
        StoreTileResult(sums[i][j], offset, tail.addend, low, high, at, result);
      }
    }
  }
}

// The weights' transform of winograd_weights.cpp, in vectors of four doubles: the same products
// and sums in the same order, so the very same floats, where the portable form took most of the
// load of a graph of many tiled convolutions.
using D = __m256d;
constexpr int64_t kLaneVectors = kWinogradLanes / 4;
using Lanes = D[kLaneVectors];

inline D Negate(D x) { return _mm256_xor_pd(x, _mm256_set1_pd(-0.0)); }

__attribute__((always_inline)) inline void SpreadEach(const Lanes& a, const Lanes& b,
                                                      const Lanes& c, Lanes* out) {
  const D a8 = _mm256_set1_pd(8.0 / 65), b12 = _mm256_set1_pd(12.0 / 65);
  const D c18 = _mm256_set1_pd(18.0 / 65), a81 = _mm256_set1_pd(81.0 / 130);
  const D b27 = _mm256_set1_pd(27.0 / 65);
  for (int64_t v = 0; v < kLaneVectors; ++v) {
    const D near = _mm256_mul_pd(a[v], a8), nearOdd = _mm256_mul_pd(b[v], b12);
    const D far = _mm256_mul_pd(a[v], a81), farOdd = _mm256_mul_pd(b[v], b27);
    const D last = _mm256_mul_pd(c[v], c18);
    out[0][v] = a[v];
    out[1][v] = _mm256_add_pd(_mm256_add_pd(near, nearOdd), last);
    out[2][v] = _mm256_add_pd(_mm256_sub_pd(near, nearOdd), last);
    out[3][v] = Negate(_mm256_add_pd(_mm256_add_pd(far, farOdd), last));
    out[4][v] = Negate(_mm256_add_pd(_mm256_sub_pd(far, farOdd), last));
    out[5][v] = c[v];
  }
}

// The nine taps of a full column's lanes, `laneStride` floats apart, into taps[tap][lane]: the
// first eight of each eight lanes by one transpose of eight vectors, where they took eight times
// as many loads and stores one by one.
void GatherFullColumn(const float* first, int64_t laneStride, float (&taps)[9][kWinogradLanes]) {
  for (int64_t half = 0; half < kWinogradLanes; half += kVector) {
    const float* g = first + half * laneStride;
    V r[kVector];
    for (int64_t l = 0; l < kVector; ++l) r[l] = Load(g + l * laneStride);
    V t[kVector];
    for (int64_t l = 0; l < kVector; l += 2) {
      t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
      t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
    }
    V u[kVector];
    for (int64_t l = 0; l < kVector; l += 4) {
      u[l] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int64_t k = 0; k < 4; ++k) {
      Store(taps[k] + half, _mm256_permute2f128_ps(u[k], u[k + 4], 0x20));
      Store(taps[k + 4] + half, _mm256_permute2f128_ps(u[k], u[k + 4], 0x31));
    }
    for (int64_t l = 0; l < kVector; ++l) taps[8][half + l] = g[l * laneStride + 8];
  }
}

}  // namespace

void WinogradWeights(const WinogradGeometry& geometry, const float* weights,
                     std::span<float> transformed) {
  constexpr int64_t kKernel = 3;
  constexpr int64_t kTaps = kKernel * kKernel;
  const int64_t channels = geometry.channels;
  const int64_t packed = geometry.PackedOutChannels();
  const int64_t pointStride = packed * channels;
  for (int64_t column = 0; column < packed / kWinogradLanes; ++column) {
    const int64_t lanes = std::min(kWinogradLanes, geometry.outChannels - column * kWinogradLanes);
    // All ones in the lanes of result channels; the others are stored as positive zeros, where
    // the sums of no taps would be negative ones.
    alignas(32) int32_t keep[kWinogradLanes];
    for (int64_t lane = 0; lane < kWinogradLanes; ++lane) keep[lane] = lane < lanes ? -1 : 0;
    const __m256 keepLow = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<__m256i*>(keep)));
    const __m256 keepHigh =
        _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<__m256i*>(keep + kVector)));
    // The lanes past the result channels are never written, and so stay zeros for the column.
    alignas(32) float taps[kTaps][kWinogradLanes] = {};
    for (int64_t c = 0; c < channels; ++c) {
      const float* first = weights + (column * kWinogradLanes * channels + c) * kTaps;
      if (lanes == kWinogradLanes) {
        GatherFullColumn(first, channels * kTaps, taps);
      } else {
        for (int64_t lane = 0; lane < lanes; ++lane) {
          for (int64_t t = 0; t < kTaps; ++t) taps[t][lane] = first[lane * channels * kTaps + t];
        }
      }
      Lanes wide[kTaps];
      for (int64_t t = 0; t < kTaps; ++t) {
        for (int64_t v = 0; v < kLaneVectors; ++v) {
          wide[t][v] = _mm256_cvtps_pd(_mm_load_ps(taps[t] + 4 * v));
        }
      }
      Lanes columns[kKernel][kWinogradPatch];
      for (int64_t j = 0; j < kKernel; ++j) {
        SpreadEach(wide[j], wide[kKernel + j], wide[2 * kKernel + j], columns[j]);
      }
      float* out = transformed.data() + (column * channels + c) * kWinogradLanes;
      for (int64_t i = 0; i < kWinogradPatch; ++i) {
        Lanes row[kWinogradPatch];
        SpreadEach(columns[0][i], columns[1][i], columns[2][i], row);
        for (int64_t j = 0; j < kWinogradPatch; ++j) {
          float* line = out + (i * kWinogradPatch + j) * pointStride;
          const __m256 low =
              _mm256_set_m128(_mm256_cvtpd_ps(row[j][1]), _mm256_cvtpd_ps(row[j][0]));
          const __m256 high =
              _mm256_set_m128(_mm256_cvtpd_ps(row[j][3]), _mm256_cvtpd_ps(row[j][2]));
          Store(line, _mm256_and_ps(low, keepLow));
          Store(line + kVector, _mm256_and_ps(high, keepHigh));
        }
      }
    }
  }
}

void RunWinograd(const WinogradGeometry& g, const float* source, const float* weights,
                 const float* bias, const ConvolutionTail& tail, float* result,
                 std::span<std::byte> scratch) {
  const int64_t packed = g.PackedOutChannels();
  float* patches = reinterpret_cast<float*>(scratch.data());
  const Walk w{.g = g,
               .weights = weights,
               .tiles = g.TilesDown() * g.TilesAcross(),
               .packed = packed,
               .patches = patches,
               .products = patches + kWinogradPoints * g.blockTiles * g.channels};
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    for (int64_t first = 0; first < w.tiles; first += g.blockTiles) {
      const int64_t count = std::min(g.blockTiles, w.tiles - first);
      for (int64_t t = 0; t < count; ++t) TransformPatch(w, image, first + t, t);
      MultiplyPoints(w, weights, count);
      for (int64_t t = 0; t < count; ++t) {
        TransformProducts(w, bias, tail, n, image, first + t, t, result);
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunWinograd(const WinogradGeometry& geometry, const float* source, const float* weights,
                 const float* bias, const ConvolutionTail& tail, float* result,
                 std::span<std::byte> scratch) {
  avx2::RunWinograd(geometry, source, weights, bias, tail, result, scratch);
}

void Avx2WinogradWeights(const WinogradGeometry& geometry, const float* weights,
                         std::span<float> transformed) {
  avx2::WinogradWeights(geometry, weights, transformed);
}

}  // namespace ns_qim::runtime
