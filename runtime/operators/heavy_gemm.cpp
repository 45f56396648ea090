#include "runtime/operators/heavy_gemm.h"

#include <algorithm>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "runtime/large_pages.h"

namespace ns_qim::runtime {
namespace {

// Four floats: SSE2 and NEON registers alike, so one body serves both architectures.
using Vec = float __attribute__((vector_size(16)));

inline Vec Load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

// acc + a * b. On arm64 one fused instruction, which rounds once where the pair rounds twice and
// halves the tile's arithmetic; x86-64 keeps the pair, and with it the results it always gave.
inline Vec MulAdd(Vec acc, float a, Vec b) {
#if defined(__aarch64__)
  return vfmaq_n_f32(acc, b, a);
#else
  return acc + a * b;
#endif
}

constexpr int64_t RoundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

static_assert(kRhsPanel == 8 && kLhsPanel == 6, "the tile below holds 6 rows of two vectors");
static_assert(kRowBlock % kLhsPanel == 0 && kColBlock % kRhsPanel == 0);

// One tile of `Rows` rows and kRhsPanel columns: `cols` of them are stored, the rest are padding.
template <int Rows>
void Tile(int64_t depth, const float* a, const float* b, float alpha, bool accumulate, float* out,
          int64_t outStride, int64_t cols) {
  Vec acc[Rows][2] = {};
  // One step of depth, at `step` steps from a and b.
  const auto multiply = [&](int64_t step) {
    const float* column = a + step * kLhsPanel;
    const Vec b0 = Load(b + step * kRhsPanel);
    const Vec b1 = Load(b + step * kRhsPanel + 4);
#pragma GCC unroll 6
    for (int r = 0; r < Rows; ++r) {
      acc[r][0] = MulAdd(acc[r][0], column[r], b0);
      acc[r][1] = MulAdd(acc[r][1], column[r], b1);
    }
  };
  // Four steps at fixed offsets: the loads take immediate offsets, and the loop's own count and
  // branch are paid once in four, which matters most to a tile of one row.
  int64_t k = 0;
  for (; k + 4 <= depth; k += 4) {
    multiply(0);
    multiply(1);
    multiply(2);
    multiply(3);
    a += 4 * kLhsPanel;
    b += 4 * kRhsPanel;
  }
  for (; k < depth; ++k) {
    multiply(0);
    a += kLhsPanel;
    b += kRhsPanel;
  }
#pragma GCC unroll 6
  for (int r = 0; r < Rows; ++r) {
    float* row = out + r * outStride;
    Vec low = acc[r][0] * alpha;
    Vec high = acc[r][1] * alpha;
    if (cols == kRhsPanel) {
      if (accumulate) {
        low += Load(row);
        high += Load(row + 4);
      }
      Store(row, low);
      Store(row + 4, high);
      continue;
    }
    float tile[kRhsPanel];
    Store(tile, low);
    Store(tile + 4, high);
    for (int64_t c = 0; c < cols; ++c) row[c] = accumulate ? row[c] + tile[c] : tile[c];
  }
}

// A block of one row, two full panels at a time: each value of the row is loaded once for
// sixteen columns. The sums are those of Tile<1>, taken in the same order.
void RowPair(int64_t depth, const float* a, const float* b, float alpha, bool accumulate,
             float* out) {
  const float* second = b + kRhsPanel * depth;
  Vec acc[4] = {};
  const auto multiply = [&](int64_t step) {
    const float value = a[step * kLhsPanel];
    const float* left = b + step * kRhsPanel;
    const float* right = second + step * kRhsPanel;
    acc[0] = MulAdd(acc[0], value, Load(left));
    acc[1] = MulAdd(acc[1], value, Load(left + 4));
    acc[2] = MulAdd(acc[2], value, Load(right));
    acc[3] = MulAdd(acc[3], value, Load(right + 4));
  };
  int64_t k = 0;
  for (; k + 4 <= depth; k += 4) {
    multiply(0);
    multiply(1);
    multiply(2);
    multiply(3);
    a += 4 * kLhsPanel;
    b += 4 * kRhsPanel;
    second += 4 * kRhsPanel;
  }
  for (; k < depth; ++k) {
    multiply(0);
    a += kLhsPanel;
    b += kRhsPanel;
    second += kRhsPanel;
  }
  for (int i = 0; i < 4; ++i) {
    Vec sum = acc[i] * alpha;
    if (accumulate) sum += Load(out + 4 * i);
    Store(out + 4 * i, sum);
  }
}

using TileFunction = void (*)(int64_t, const float*, const float*, float, bool, float*, int64_t,
                              int64_t);
constexpr TileFunction kTiles[kLhsPanel + 1] = {nullptr, Tile<1>, Tile<2>, Tile<3>,
                                                Tile<4>, Tile<5>, Tile<6>};

size_t LhsBlockFloats(int64_t rows, int64_t depth) {
  return static_cast<size_t>(
      RoundUp(std::min(RoundUp(rows, kLhsPanel), kRowBlock) * std::min(depth, kDepthBlock), 16));
}

}  // namespace

const float* StridedPanels::Panels(int64_t k0, int64_t depth, int64_t start, int64_t count,
                                   float* buffer) const {
  // Along the panel's width the left operand walks rows, the right one columns.
  const bool lhs = width_ == kLhsPanel;
  const int64_t acrossStride = lhs ? matrix_.rowStride : matrix_.colStride;
  const int64_t depthStride = lhs ? matrix_.colStride : matrix_.rowStride;
  const int64_t width = width_;
  for (int64_t p = 0; p < count; p += width) {
    float* panel = buffer + p * depth;
    const int64_t filled = std::min(width, count - p);
    const float* source = matrix_.data + (start + p) * acrossStride + k0 * depthStride;
    if (acrossStride == 1) {
      for (int64_t k = 0; k < depth; ++k) {
        const float* line = source + k * depthStride;
        float* target = panel + k * width;
        for (int64_t i = 0; i < filled; ++i) target[i] = line[i];
        for (int64_t i = filled; i < width; ++i) target[i] = 0;
      }
      continue;
    }
    for (int64_t i = 0; i < filled; ++i) {
      const float* line = source + i * acrossStride;
      for (int64_t k = 0; k < depth; ++k) panel[k * width + i] = line[k * depthStride];
    }
    for (int64_t k = 0; k < depth; ++k) {
      for (int64_t i = filled; i < width; ++i) panel[k * width + i] = 0;
    }
  }
  return buffer;
}

PackedPanels::PackedPanels(MatrixRef matrix, int64_t extent, int64_t depth, bool lhs)
    : paddedExtent_(RoundUp(extent, lhs ? kLhsPanel : kRhsPanel)) {
  ResizeReadyToWrite(panels_, static_cast<size_t>(paddedExtent_ * depth));
  const StridedPanels source(matrix, lhs);
  for (int64_t k0 = 0; k0 < depth; k0 += kDepthBlock) {
    const int64_t blockDepth = std::min(kDepthBlock, depth - k0);
    source.Panels(k0, blockDepth, 0, extent, panels_.data() + k0 * paddedExtent_);
  }
}

// Blocks of depth sit one after another, each holding the panels of the whole extent; the
// blocks that Gemm asks for start on a panel and on a block of depth.
const float* PackedPanels::Panels(int64_t k0, int64_t depth, int64_t start, int64_t /*count*/,
                                  float* /*buffer*/) const {
  return panels_.data() + k0 * paddedExtent_ + start * depth;
}

size_t GemmScratchFloats(int64_t rows, int64_t cols, int64_t depth) {
  const int64_t rhsBlock =
      std::min(depth, kDepthBlock) * std::min(RoundUp(cols, kRhsPanel), kColBlock);
  return LhsBlockFloats(rows, depth) + static_cast<size_t>(rhsBlock);
}

void Gemm(int64_t rows, int64_t cols, int64_t depth, const PanelSource& lhs, const PanelSource& rhs,
          float alpha, bool accumulate, float* out, int64_t outStride, float* scratch) {
  if (rows <= 0 || cols <= 0) return;
  if (depth <= 0) {
    if (accumulate) return;
    for (int64_t r = 0; r < rows; ++r) std::fill_n(out + r * outStride, cols, 0.0f);
    return;
  }
  float* lhsBuffer = scratch;
  float* rhsBuffer = scratch + LhsBlockFloats(rows, depth);
  for (int64_t jc = 0; jc < cols; jc += kColBlock) {
    const int64_t blockCols = std::min(kColBlock, cols - jc);
    for (int64_t pc = 0; pc < depth; pc += kDepthBlock) {
      const int64_t blockDepth = std::min(kDepthBlock, depth - pc);
      const float* b = rhs.Panels(pc, blockDepth, jc, blockCols, rhsBuffer);
      const bool add = accumulate || pc > 0;
      for (int64_t ic = 0; ic < rows; ic += kRowBlock) {
        const int64_t blockRows = std::min(kRowBlock, rows - ic);
        const float* a = lhs.Panels(pc, blockDepth, ic, blockRows, lhsBuffer);
        int64_t jr = 0;
        for (; blockRows == 1 && jr + 2 * kRhsPanel <= blockCols; jr += 2 * kRhsPanel) {
          RowPair(blockDepth, a, b + jr * blockDepth, alpha, add, out + ic * outStride + jc + jr);
        }
        for (; jr < blockCols; jr += kRhsPanel) {
          const float* bPanel = b + jr * blockDepth;
          const int64_t tileCols = std::min(kRhsPanel, blockCols - jr);
          for (int64_t ir = 0; ir < blockRows; ir += kLhsPanel) {
            const int64_t tileRows = std::min(kLhsPanel, blockRows - ir);
            kTiles[tileRows](blockDepth, a + ir * blockDepth, bPanel, alpha, add,
                             out + (ic + ir) * outStride + jc + jr, outStride, tileCols);
          }
        }
      }
    }
  }
}

void Gemm(int64_t rows, int64_t cols, int64_t depth, MatrixRef lhs, MatrixRef rhs, float alpha,
          bool accumulate, float* out, int64_t outStride, float* scratch) {
  Gemm(rows, cols, depth, StridedPanels(lhs, true), StridedPanels(rhs, false), alpha, accumulate,
       out, outStride, scratch);
}

}  // namespace ns_qim::runtime
