#include <algorithm>
#include <cstdint>

#include "cpu/simd/target.h"
#include "runtime/dnnl/winograd_small.h"

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/tile_products_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

constexpr int64_t kVector = 8;

using V = __m256;

inline V Load(const float* p) { return _mm256_loadu_ps(p); }
inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }

// d0..d3 to B^T d, the patch transform along one axis.
inline void PatchRows(const V* d, V* r) {
  r[0] = Sub(d[0], d[2]);
  r[1] = Add(d[1], d[2]);
  r[2] = Sub(d[2], d[1]);
  r[3] = Sub(d[1], d[3]);
}

// m0..m3 to A^T m, the product transform along one axis.
inline void ProductRows(const V* m, V* o) {
  o[0] = Add(Add(m[0], m[1]), m[2]);
  o[1] = Sub(Sub(m[1], m[2]), m[3]);
}

// Scratch: patches [point][tile][channel], then products [point][tile][packed result channel].
struct Walk {
  const SmallTileGeometry& g;
  const float* weights;  // Transformed.
  int64_t tiles;
  int64_t packed;
  float* patches;
  float* products;
};

// Transforms the patch of tile `tile` of an image into each point's patches.
void TransformPatch(const Walk& w, const float* image, int64_t tile) {
  const SmallTileGeometry& g = w.g;
  const int64_t y0 = TileOrigin(tile / g.TilesAcross(), kSmallTile, g.dilationY) - g.padTop;
  const int64_t x0 = TileOrigin(tile % g.TilesAcross(), kSmallTile, g.dilationX) - g.padLeft;
  const int64_t pointStride = w.tiles * g.channels;
  float* out = w.patches + tile * g.channels;
  for (int64_t c = 0; c < g.channels; c += kVector) {
    V d[kSmallPatch][kSmallPatch];
    for (int64_t i = 0; i < kSmallPatch; ++i) {
      const int64_t y = y0 + i * g.dilationY;
      for (int64_t j = 0; j < kSmallPatch; ++j) {
        const int64_t x = x0 + j * g.dilationX;
        const bool valid = y >= 0 && y < g.inHeight && x >= 0 && x < g.inWidth;
        d[i][j] = valid ? Load(image + (y * g.inWidth + x) * g.channels + c) : _mm256_setzero_ps();
      }
    }
    StoreTransformedPatch<kSmallPatch, PatchRows>(d, out + c, pointStride);
  }
}

static_assert(kSmallLanes == kTileColumnLanes);

// Each column of a point's weights, which comes from memory once a run, passes over every block
// of tiles before the next column starts; the tiles are cut into blocks of nearly equal size, 16
// as 6, 5 and 5.
void MultiplyPoints(const Walk& w, const float* weights) {
  const int64_t channels = w.g.channels;
  const int64_t columns = w.packed / kSmallLanes;
  const int64_t blocks = (w.tiles + kTileRows - 1) / kTileRows;
  for (int64_t p = 0; p < kSmallPoints; ++p) {
    const float* patches = w.patches + p * w.tiles * channels;
    float* products = w.products + p * w.tiles * w.packed;
    for (int64_t k = 0; k < columns; ++k) {
      const float* column = weights + (p * columns + k) * channels * kSmallLanes;
      for (int64_t b = 0, t = 0; b < blocks; ++b) {
        const int64_t rows = w.tiles / blocks + (b < w.tiles % blocks ? 1 : 0);
        kTileBlocks[rows](patches + t * channels, channels, column,
                          products + t * w.packed + k * kSmallLanes, w.packed);
        t += rows;
      }
    }
  }
}

// Transforms tile `tile` of the products into the result of an image; `image` is the image's
// first source value, `addend` is at its first result, or null.
void TransformProducts(const Walk& w, const float* bias, const ConvolutionTail& tail,
                       const float* image, const float* addend, int64_t tile, float* result) {
  const SmallTileGeometry& g = w.g;
  const int64_t y0 = TileOrigin(tile / g.TilesAcross(), kSmallTile, g.dilationY);
  const int64_t x0 = TileOrigin(tile % g.TilesAcross(), kSmallTile, g.dilationX);
  const int64_t height = TileResults(y0, kSmallTile, g.dilationY, g.outHeight);
  const int64_t width = TileResults(x0, kSmallTile, g.dilationX, g.outWidth);
  const int64_t pointStride = w.tiles * w.packed;
  const float* in = w.products + tile * w.packed;
  const V low = _mm256_set1_ps(tail.low), high = _mm256_set1_ps(tail.high);
  for (int64_t k = 0; k < g.outChannels; k += kVector) {
    V sums[kSmallTile][kSmallTile];
    if (TransformTileProducts<kSmallTile, kSmallPatch, ProductRows>(in + k, pointStride, height,
                                                                    width, sums)) {
      // The points 1 and -1 differ by the middle tap.
      SumTileDirectly<kSmallTile>(
          g, tile,
          [&](int64_t c, V(&taps)[3][3]) {
            ReadBackTaps<kSmallPatch>(w.weights, w.packed, g.channels, k, c, 1.0f, taps);
          },
          [&](int64_t c, int64_t y, int64_t x) {
            return image[(y * g.inWidth + x) * g.channels + c];
          },
          sums);
    }
    const V offset = bias ? Load(bias + k) : _mm256_setzero_ps();
    for (int64_t i = 0; i < height; ++i) {
      for (int64_t j = 0; j < width; ++j) {
        const int64_t at =
            ((y0 + i * g.dilationY) * g.outWidth + x0 + j * g.dilationX) * g.outChannels + k;
        StoreTileResult(sums[i][j], offset, addend, low, high, at, result);
      }
    }
  }
}

}  // namespace

void RunSmallTiles(const SmallTileGeometry& g, const float* source, const float* weights,
                   const float* bias, const ConvolutionTail& tail, float* result,
                   std::span<std::byte> scratch) {
  const int64_t tiles = g.Tiles();
  const int64_t packed = g.PackedOutChannels();
  float* patches = reinterpret_cast<float*>(scratch.data());
  const Walk w{.g = g,
               .weights = weights,
               .tiles = tiles,
               .packed = packed,
               .patches = patches,
               .products = patches + kSmallPoints * tiles * g.channels};
  const int64_t imageResults = g.outHeight * g.outWidth * g.outChannels;
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = source + n * g.inHeight * g.inWidth * g.channels;
    for (int64_t t = 0; t < tiles; ++t) TransformPatch(w, image, t);
    MultiplyPoints(w, weights);
    const float* addend = tail.addend ? tail.addend + n * imageResults : nullptr;
    for (int64_t t = 0; t < tiles; ++t) {
      TransformProducts(w, bias, tail, image, addend, t, result + n * imageResults);
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunSmallTiles(const SmallTileGeometry& geometry, const float* source, const float* weights,
                   const float* bias, const ConvolutionTail& tail, float* result,
                   std::span<std::byte> scratch) {
  avx2::RunSmallTiles(geometry, source, weights, bias, tail, result, scratch);
}

}  // namespace ns_qim::runtime
