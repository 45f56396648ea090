// The products of the tiled 3 x 3 kernels (winograd_avx2.cpp, winograd_small_avx2.cpp): rows of
// transformed patches times a packed column of transformed weights, sixteen result channels a
// column, for the bodies of AVX2 sources: include it after QIM_BEGIN_TARGET, as cpu/simd/target.h
// describes. It includes nothing itself.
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

}  // namespace ns_qim::runtime::avx2
