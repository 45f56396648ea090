// The body of the integer matrix product, compiled once per instruction set by a thin source of
// runtime/ (see cpu/simd/target.h), against the operations of cpu/simd/vector.h.
//
// A tile of up to kTileRows rows by two vectors of columns keeps its sums in registers while the
// depth goes by, a pair of depth at a time: each step loads the strip's two vectors of pairs and
// multiplies them with the pair of each row, broadcast. The strip of the right operand is read
// by every tile of rows in turn, from the first-level cache. Sums wrap modulo 2^32.

namespace ns_qim::QIM_ISA {

constexpr int64_t kSumLanes = kBytes / 4;
constexpr int64_t kStripColumns = 2 * kSumLanes;
constexpr int64_t kTileRows = 4;

template <int64_t Rows>
void PairedTile(int64_t pairs, const int16_t* lhs, int64_t lhsStride, const int16_t* rhs,
                int64_t pairStride, int32_t* out, int64_t outStride) {
  U32 sums[Rows][2] = {};
  for (int64_t p = 0; p < pairs; ++p) {
    const int16_t* strip = rhs + p * pairStride;
    const S16 low = Load<S16>(strip);
    const S16 high = Load<S16>(strip + kStripColumns);
    for (int64_t r = 0; r < Rows; ++r) {
      int32_t pair = 0;
      std::memcpy(&pair, lhs + r * lhsStride + 2 * p, sizeof(pair));
      const S16 both = S16(Broadcast<S32>(pair));
      sums[r][0] += U32(MultiplyAddPairs(both, low));
      sums[r][1] += U32(MultiplyAddPairs(both, high));
    }
  }
  for (int64_t r = 0; r < Rows; ++r) {
    Store(out + r * outStride, sums[r][0]);
    Store(out + r * outStride + kSumLanes, sums[r][1]);
  }
}

// The columns past the last whole strip, one at a time.
inline void PairedEdge(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                       int64_t lhsStride, const int16_t* rhs, int64_t pairStride, int32_t* out,
                       int64_t outStride) {
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      uint32_t sum = 0;
      for (int64_t p = 0; p < pairs; ++p) {
        const int16_t* a = lhs + r * lhsStride + 2 * p;
        const int16_t* b = rhs + p * pairStride + 2 * c;
        sum += static_cast<uint32_t>(int32_t{a[0]} * b[0] + int32_t{a[1]} * b[1]);
      }
      out[r * outStride + c] = static_cast<int32_t>(sum);
    }
  }
}

inline void MultiplyPaired(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                           int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride) {
  using Tile =
      void (*)(int64_t, const int16_t*, int64_t, const int16_t*, int64_t, int32_t*, int64_t);
  constexpr Tile kTiles[] = {PairedTile<1>, PairedTile<2>, PairedTile<3>, PairedTile<4>};
  const int64_t pairStride = 2 * cols;
  const int64_t whole = cols / kStripColumns * kStripColumns;
  for (int64_t c0 = 0; c0 < whole; c0 += kStripColumns) {
    for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
      const int64_t height = std::min(kTileRows, rows - r0);
      kTiles[height - 1](pairs, lhs + r0 * lhsStride, lhsStride, rhs + 2 * c0, pairStride,
                         out + r0 * outStride + c0, outStride);
    }
  }
  if (whole < cols) {
    PairedEdge(rows, cols - whole, pairs, lhs, lhsStride, rhs + 2 * whole, pairStride, out + whole,
               outStride);
  }
}

}  // namespace ns_qim::QIM_ISA
