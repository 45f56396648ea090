// The bodies of the integer matrix product and of the loops around it, compiled once per
// instruction set by a thin source of
// runtime/ (see cpu/simd/target.h), against the operations of cpu/simd/vector.h.
//
// A tile of up to kTileRows rows by one strip of columns keeps its sums in registers while the
// depth goes by, a pair of depth at a time: each step loads the strip's two vectors of pairs and
// multiplies them with the pair of each row, broadcast. The strip lies in order in memory and is
// read by every tile of rows in turn. Sums wrap modulo 2^32.

namespace ns_qim::QIM_ISA {

constexpr int64_t kSumLanes = kBytes / 4;
constexpr int64_t kStripColumns = 2 * kSumLanes;
// Two sums a row and a broadcast pair in registers, with the strip's two vectors beside them.
constexpr int64_t kTileRows = kBytes == 32 ? 6 : 4;

template <int64_t Rows>
void PairedTile(int64_t pairs, const int16_t* lhs, int64_t lhsStride, const int16_t* strip,
                int32_t* out, int64_t outStride) {
  U32 sums[Rows][2];
  for (int64_t r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = U32{};
  for (int64_t p = 0; p < pairs; ++p, strip += 2 * kStripColumns) {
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

// PairedTile of `height` rows, from 1 to Rows.
template <int64_t Rows>
void TileOf(int64_t height, int64_t pairs, const int16_t* lhs, int64_t lhsStride,
            const int16_t* strip, int32_t* out, int64_t outStride) {
  if constexpr (Rows > 1) {
    if (height < Rows)
      return TileOf<Rows - 1>(height, pairs, lhs, lhsStride, strip, out, outStride);
  }
  PairedTile<Rows>(pairs, lhs, lhsStride, strip, out, outStride);
}

inline void MultiplyPaired(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                           int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride) {
  // The last strip's tiles go through here, of which only its own columns are kept.
  int32_t edge[kTileRows * kStripColumns];
  for (int64_t c0 = 0; c0 < cols; c0 += kStripColumns, rhs += pairs * 2 * kStripColumns) {
    const int64_t width = std::min(kStripColumns, cols - c0);
    for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
      const int64_t height = std::min(kTileRows, rows - r0);
      const int16_t* a = lhs + r0 * lhsStride;
      int32_t* c = out + r0 * outStride + c0;
      if (width == kStripColumns) {
        TileOf<kTileRows>(height, pairs, a, lhsStride, rhs, c, outStride);
        continue;
      }
      TileOf<kTileRows>(height, pairs, a, lhsStride, rhs, edge, kStripColumns);
      for (int64_t r = 0; r < height; ++r) {
        std::copy_n(edge + r * kStripColumns, width, c + r * outStride);
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
