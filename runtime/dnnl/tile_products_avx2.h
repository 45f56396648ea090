// What the tiled 3 x 3 kernels (winograd_avx2.cpp, winograd_small_avx2.cpp) share: the separable
// transform of a patch, rows of transformed patches times a packed column of transformed weights
// (sixteen result channels a column), the transform of a tile's products with its check for
// values that are not finite, the direct sums that such a tile takes instead, and the store of
// its results with their bias, addend and clamp. For the bodies of AVX2 sources: include it after
// QIM_BEGIN_TARGET, as cpu/simd/target.h describes. It includes nothing itself; TileOrigin and
// TileResults come from runtime/dnnl/convolution_tail.h.
#pragma once

namespace ns_qim::runtime::avx2 {

inline constexpr int64_t kTileColumnLanes = 16;  // Result channels of one packed weight column.
inline constexpr int64_t kTileRows = 6;          // Patches of one register block: 12 sums.

// R rows of patches (each `channels` long) times one packed column of weights
// ([channel][kTileColumnLanes]) into rows of products `stride` apart.
template <int R>
void MultiplyTileBlock(const float* patches, int64_t channels, const float* column, float* products,
                       int64_t stride) {
  // Fully unrolled, so that the accumulators stay in registers.
  __m256 low[R], high[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) low[r] = high[r] = _mm256_setzero_ps();
  for (int64_t c = 0; c < channels; ++c) {
    const __m256 w0 = _mm256_loadu_ps(column + c * kTileColumnLanes);
    const __m256 w1 = _mm256_loadu_ps(column + c * kTileColumnLanes + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(patches + r * channels + c);
      low[r] = _mm256_fmadd_ps(a, w0, low[r]);
      high[r] = _mm256_fmadd_ps(a, w1, high[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(products + r * stride, low[r]);
    _mm256_storeu_ps(products + r * stride + 8, high[r]);
  }
}

using TileBlockFunction = void (*)(const float*, int64_t, const float*, float*, int64_t);
// By the rows of a block, 1 to kTileRows.
inline constexpr TileBlockFunction kTileBlocks[kTileRows + 1] = {nullptr,
                                                                 MultiplyTileBlock<1>,
                                                                 MultiplyTileBlock<2>,
                                                                 MultiplyTileBlock<3>,
                                                                 MultiplyTileBlock<4>,
                                                                 MultiplyTileBlock<5>,
                                                                 MultiplyTileBlock<6>};

// An N x N patch transformed by `Rows` (B^T along one axis) down its columns, then along its rows,
// each point's value stored at out + point * pointStride.
template <int64_t N, auto Rows>
inline void StoreTransformedPatch(const __m256 (&d)[N][N], float* out, int64_t pointStride) {
  __m256 columns[N][N];
  for (int64_t j = 0; j < N; ++j) {
    __m256 column[N], transformed[N];
    for (int64_t i = 0; i < N; ++i) column[i] = d[i][j];
    Rows(column, transformed);
    for (int64_t i = 0; i < N; ++i) columns[i][j] = transformed[i];
  }
  for (int64_t i = 0; i < N; ++i) {
    __m256 transformed[N];
    Rows(columns[i], transformed);
    for (int64_t j = 0; j < N; ++j)
      _mm256_storeu_ps(out + (i * N + j) * pointStride, transformed[j]);
  }
}

// The N x N products of a tile at `in`, each point's pointStride apart, transformed by `Rows`
// (A^T along one axis) into the first height x width of T x T sums. Returns whether any of those
// is not finite: zero times each sum is zero while all are, NaN as soon as one is not.
template <int64_t T, int64_t N, auto Rows>
inline bool TransformTileProducts(const float* in, int64_t pointStride, int64_t height,
                                  int64_t width, __m256 (&sums)[T][T]) {
  __m256 columns[T][N];
  for (int64_t j = 0; j < N; ++j) {
    __m256 column[N], transformed[T];
    for (int64_t i = 0; i < N; ++i) column[i] = _mm256_loadu_ps(in + (i * N + j) * pointStride);
    Rows(column, transformed);
    for (int64_t i = 0; i < T; ++i) columns[i][j] = transformed[i];
  }
  __m256 probe = _mm256_setzero_ps();
  for (int64_t i = 0; i < height; ++i) {
    Rows(columns[i], sums[i]);
    for (int64_t j = 0; j < width; ++j) {
      probe = _mm256_fmadd_ps(sums[i][j], _mm256_setzero_ps(), probe);
    }
  }
  return _mm256_movemask_ps(_mm256_cmp_ps(probe, probe, _CMP_UNORD_Q)) != 0;
}

// One vector of a tile's results at `at` of `result`: the sum with its bias, then the addend at
// the same place where `addend` is not null, then the clamp, whose bounds go first so that a NaN
// passes through both.
inline void StoreTileResult(__m256 sum, __m256 bias, const float* addend, __m256 low, __m256 high,
                            int64_t at, float* result) {
  __m256 value = _mm256_add_ps(sum, bias);
  if (addend) value = _mm256_add_ps(value, _mm256_loadu_ps(addend + at));
  _mm256_storeu_ps(result + at, _mm256_min_ps(high, _mm256_max_ps(low, value)));
}

// The nine taps of result channels k to k + 7 and source channel c, read back from weights
// transformed through N points (packed as both kernels pack them, `packed` result channels by
// `channels` a point): along each axis the point 0 holds the first tap as it is, the point at
// infinity the last, and the first pair of opposite points differ by the middle one over
// `middle`.
template <int64_t N>
inline void ReadBackTaps(const float* weights, int64_t packed, int64_t channels, int64_t k,
                         int64_t c, float middle, __m256 (&taps)[3][3]) {
  const int64_t pointStride = packed * channels;
  const float* first =
      weights + (k / kTileColumnLanes * channels + c) * kTileColumnLanes + k % kTileColumnLanes;
  const __m256 scale = _mm256_set1_ps(middle);
  const auto along = [&](int64_t tap, const auto& point) {
    if (tap == 0) return point(0);
    if (tap == 2) return point(N - 1);
    return _mm256_mul_ps(scale, _mm256_sub_ps(point(1), point(2)));
  };
  for (int64_t a = 0; a < 3; ++a) {
    for (int64_t b = 0; b < 3; ++b) {
      taps[a][b] = along(a, [&](int64_t p) {
        return along(b,
                     [&](int64_t q) { return _mm256_loadu_ps(first + (p * N + q) * pointStride); });
      });
    }
  }
}

// Sums the results of tile `tile` (of T x T results a dilation apart) for result channels k to
// k + 7 straight from the source. The transforms carry a NaN or an infinity of the patch to
// results whose windows do not hold it, or make NaN of an infinity, and a large value may
// overflow in them, so a tile whose transformed results are not all finite takes these sums
// instead, which give each result what the plain convolution gives. `taps(c, taps)` reads the
// taps of source channel c back; `source(c, y, x)` is a source value.
template <int64_t T, class Geometry, class Taps, class Source>
void SumTileDirectly(const Geometry& g, int64_t tile, const Taps& readTaps, const Source& source,
                     __m256 (&sums)[T][T]) {
  const int64_t y0 = TileOrigin(tile / g.TilesAcross(), T, g.dilationY);
  const int64_t x0 = TileOrigin(tile % g.TilesAcross(), T, g.dilationX);
  const int64_t height = TileResults(y0, T, g.dilationY, g.outHeight);
  const int64_t width = TileResults(x0, T, g.dilationX, g.outWidth);
  for (auto& row : sums) {
    for (__m256& sum : row) sum = _mm256_setzero_ps();
  }
  for (int64_t c = 0; c < g.channels; ++c) {
    __m256 taps[3][3];
    readTaps(c, taps);
    for (int64_t i = 0; i < height; ++i) {
      for (int64_t j = 0; j < width; ++j) {
        for (int64_t a = 0; a < 3; ++a) {
          const int64_t y = y0 + (i + a) * g.dilationY - g.padTop;
          if (y < 0 || y >= g.inHeight) continue;
          for (int64_t b = 0; b < 3; ++b) {
            const int64_t x = x0 + (j + b) * g.dilationX - g.padLeft;
            if (x < 0 || x >= g.inWidth) continue;
            const __m256 value = _mm256_set1_ps(source(c, y, x));
            sums[i][j] = _mm256_fmadd_ps(value, taps[a][b], sums[i][j]);
          }
        }
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
