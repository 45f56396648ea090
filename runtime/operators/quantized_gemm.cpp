// A tile of kTileRows x kTileCols sums stays in registers while the depth goes by: each step
// widens one row of the right operand's strip and adds its products with kTileRows values of the
// left. The loops have fixed bounds so that the compiler turns them into vector code (widening
// multiply-adds on arm64, 32-bit multiplies on x86-64). Depth is taken in blocks so that the strip
// of the right operand that every tile of rows reads stays in the first-level cache.
#include "runtime/operators/quantized_gemm.h"

#include <algorithm>
#include <iterator>

namespace ns_qim::runtime::quantized {
namespace {

constexpr int64_t kTileRows = 4;
constexpr int64_t kTileCols = 32;
constexpr int64_t kDepthBlock = 256;

// Sums in uint32, where wrapping is defined; each product is at most 255 * 255 in magnitude.
template <int64_t Rows, int64_t Cols>
void Tile(int64_t depth, const int16_t* lhs, int64_t lhsStride, const int16_t* rhs,
          int64_t rhsStride, int32_t* out, int64_t outStride, bool accumulate) {
  uint32_t sums[Rows][Cols] = {};
  for (int64_t k = 0; k < depth; ++k) {
    const int16_t* row = rhs + k * rhsStride;
    for (int64_t r = 0; r < Rows; ++r) {
      const int32_t a = lhs[r * lhsStride + k];
      for (int64_t c = 0; c < Cols; ++c) sums[r][c] += static_cast<uint32_t>(a * int32_t{row[c]});
    }
  }
  for (int64_t r = 0; r < Rows; ++r) {
    int32_t* target = out + r * outStride;
    for (int64_t c = 0; c < Cols; ++c) {
      const uint32_t before = accumulate ? static_cast<uint32_t>(target[c]) : 0;
      target[c] = static_cast<int32_t>(before + sums[r][c]);
    }
  }
}

// The columns left over past the last whole strip, with bounds known only at run.
void EdgeTile(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
              const int16_t* rhs, int64_t rhsStride, int32_t* out, int64_t outStride,
              bool accumulate) {
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t sums[kTileCols] = {};
    for (int64_t k = 0; k < depth; ++k) {
      const int32_t a = lhs[r * lhsStride + k];
      const int16_t* row = rhs + k * rhsStride;
      for (int64_t c = 0; c < cols; ++c) sums[c] += static_cast<uint32_t>(a * int32_t{row[c]});
    }
    int32_t* target = out + r * outStride;
    for (int64_t c = 0; c < cols; ++c) {
      const uint32_t before = accumulate ? static_cast<uint32_t>(target[c]) : 0;
      target[c] = static_cast<int32_t>(before + sums[c]);
    }
  }
}

using TileFunction = void (*)(int64_t, const int16_t*, int64_t, const int16_t*, int64_t, int32_t*,
                              int64_t, bool);
// By the number of rows left, 1 to kTileRows.
constexpr TileFunction kTiles[] = {Tile<1, kTileCols>, Tile<2, kTileCols>, Tile<3, kTileCols>,
                                   Tile<4, kTileCols>};
static_assert(std::size(kTiles) == kTileRows);

}  // namespace

void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int64_t rhsStride, int32_t* out, int64_t outStride) {
  if (depth == 0) {
    for (int64_t r = 0; r < rows; ++r) std::fill_n(out + r * outStride, cols, 0);
    return;
  }
  for (int64_t k0 = 0; k0 < depth; k0 += kDepthBlock) {
    const int64_t block = std::min(kDepthBlock, depth - k0);
    const bool accumulate = k0 > 0;
    for (int64_t c0 = 0; c0 < cols; c0 += kTileCols) {
      const int64_t width = std::min(kTileCols, cols - c0);
      for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
        const int64_t height = std::min(kTileRows, rows - r0);
        const int16_t* a = lhs + r0 * lhsStride + k0;
        const int16_t* b = rhs + k0 * rhsStride + c0;
        int32_t* c = out + r0 * outStride + c0;
        if (width == kTileCols) {
          kTiles[height - 1](block, a, lhsStride, b, rhsStride, c, outStride, accumulate);
        } else {
          EdgeTile(height, width, block, a, lhsStride, b, rhsStride, c, outStride, accumulate);
        }
      }
    }
  }
}

}  // namespace ns_qim::runtime::quantized
