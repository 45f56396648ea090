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

// Takes the sums of each row of a tile, the strip's `width` columns of them from column `c0` on:
// Put(row, c0, width, low, high) with the two vectors of the strip's sums, which start from
// Start(row) in every lane.
template <class Sink>
concept TileSink = requires(Sink& sink, int64_t n, U32 v) {
  sink.Put(n, n, n, v, v);
  sink.Start(n);
};

// `Half` multiplies the strip's first vector alone, for a last strip of no more columns than it
// holds; the second vector's sums are then 0.
template <int64_t Rows, bool Half, TileSink Sink>
void PairedTile(int64_t pairs, const int16_t* lhs, int64_t lhsStride, const int16_t* strip,
                int64_t r0, int64_t c0, int64_t width, Sink& sink) {
  U32 sums[Rows][2];
  for (int64_t r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = sink.Start(r0 + r);
  for (int64_t p = 0; p < pairs; ++p, strip += 2 * kStripColumns) {
    const S16 low = Load<S16>(strip);
    const S16 high = Half ? S16{} : Load<S16>(strip + kStripColumns);
    for (int64_t r = 0; r < Rows; ++r) {
      int32_t pair = 0;
      std::memcpy(&pair, lhs + r * lhsStride + 2 * p, sizeof(pair));
      const S16 both = S16(Broadcast<S32>(pair));
      sums[r][0] += U32(MultiplyAddPairs(both, low));
      if constexpr (!Half) sums[r][1] += U32(MultiplyAddPairs(both, high));
    }
  }
  for (int64_t r = 0; r < Rows; ++r) sink.Put(r0 + r, c0, width, sums[r][0], sums[r][1]);
}

// PairedTile of `height` rows, from 1 to Rows.
template <int64_t Rows, TileSink Sink>
void TileOf(int64_t height, int64_t pairs, const int16_t* lhs, int64_t lhsStride,
            const int16_t* strip, int64_t r0, int64_t c0, int64_t width, Sink& sink) {
  if constexpr (Rows > 1) {
    if (height < Rows) {
      return TileOf<Rows - 1>(height, pairs, lhs, lhsStride, strip, r0, c0, width, sink);
    }
  }
  if (width <= kSumLanes) {
    return PairedTile<Rows, true>(pairs, lhs, lhsStride, strip, r0, c0, width, sink);
  }
  PairedTile<Rows, false>(pairs, lhs, lhsStride, strip, r0, c0, width, sink);
}

// The product strip by strip, each strip's tiles of rows in turn, every tile's sums to `sink`.
template <TileSink Sink>
void WalkPaired(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs, int64_t lhsStride,
                const int16_t* rhs, Sink& sink) {
  for (int64_t c0 = 0; c0 < cols; c0 += kStripColumns, rhs += pairs * 2 * kStripColumns) {
    const int64_t width = std::min(kStripColumns, cols - c0);
    for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
      const int64_t height = std::min(kTileRows, rows - r0);
      TileOf<kTileRows>(height, pairs, lhs + r0 * lhsStride, lhsStride, rhs, r0, c0, width, sink);
    }
  }
}

// Stores the int32 sums; those of the last strip that lie past the columns are left out.
struct SumSink {
  int32_t* out;
  int64_t outStride;

  U32 Start(int64_t /*row*/) const { return U32{}; }

  void Put(int64_t row, int64_t c0, int64_t width, U32 low, U32 high) const {
    int32_t* target = out + row * outStride + c0;
    if (width == kStripColumns) {
      Store(target, low);
      Store(target + kSumLanes, high);
      return;
    }
    int32_t edge[kStripColumns];
    Store(edge, low);
    Store(edge + kSumLanes, high);
    std::copy_n(edge, width, target);
  }
};

inline void MultiplyPaired(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                           int64_t lhsStride, const int16_t* rhs, int32_t* out, int64_t outStride) {
  SumSink sink{out, outStride};
  WalkPaired(rows, cols, pairs, lhs, lhsStride, rhs, sink);
}

}  // namespace ns_qim::QIM_ISA
