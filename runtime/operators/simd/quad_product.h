// The integer product of unsigned bytes by signed bytes, four of depth at a time, for AVX2 alone:
// its maddubs multiplies byte by byte and adds each adjacent pair into 16 bits, twice the products
// of an int16 multiply-add for the same work of the multipliers.
//
// The pair's sum saturates at 16 bits, so the product is exact only for filters whose every pair
// of weights (w0, w1), at depths 2j and 2j + 1, has 255 * (|w0| + |w1|) <= 32767; the caller
// checks that at load. The two pairs of a quad then go to 32 bits exactly, and the sums wrap
// there. The columns are the input's bytes as they are, zero point and all; the caller takes the
// zero point's share, its product with the filter's sum, out of the bias.
//
// The right operand is cut into strips of kStripColumns columns as the paired product's is, each
// strip interleaving each quad of its rows: element (k, c) lies at QuadIndex(k, c, depth, strip).

namespace ns_qim::QIM_ISA {

template <int64_t Rows, bool Half, TileSink Sink>
void QuadTile(int64_t quads, const int8_t* lhs, int64_t lhsStride, const uint8_t* strip, int64_t r0,
              int64_t c0, int64_t width, Sink& sink) {
  U32 sums[Rows][2];
  for (int64_t r = 0; r < Rows; ++r) sums[r][0] = sums[r][1] = sink.Start(r0 + r);
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t q = 0; q < quads; ++q, strip += 4 * kStripColumns) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip));
    const __m256i high =
        Half ? __m256i{} : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip + kBytes));
    for (int64_t r = 0; r < Rows; ++r) {
      int32_t quad = 0;
      std::memcpy(&quad, lhs + r * lhsStride + 4 * q, sizeof(quad));
      const __m256i weights = _mm256_set1_epi32(quad);
      sums[r][0] += U32(_mm256_madd_epi16(_mm256_maddubs_epi16(low, weights), ones));
      if constexpr (!Half) {
        sums[r][1] += U32(_mm256_madd_epi16(_mm256_maddubs_epi16(high, weights), ones));
      }
    }
  }
  for (int64_t r = 0; r < Rows; ++r) sink.Put(r0 + r, c0, width, sums[r][0], sums[r][1]);
}

// QuadTile of `height` rows, from 1 to Rows.
template <int64_t Rows, TileSink Sink>
void QuadTileOf(int64_t height, int64_t quads, const int8_t* lhs, int64_t lhsStride,
                const uint8_t* strip, int64_t r0, int64_t c0, int64_t width, Sink& sink) {
  if constexpr (Rows > 1) {
    if (height < Rows) {
      return QuadTileOf<Rows - 1>(height, quads, lhs, lhsStride, strip, r0, c0, width, sink);
    }
  }
  if (width <= kSumLanes) {
    return QuadTile<Rows, true>(quads, lhs, lhsStride, strip, r0, c0, width, sink);
  }
  QuadTile<Rows, false>(quads, lhs, lhsStride, strip, r0, c0, width, sink);
}

// Tile by tile of rows, each walking every strip, so that each row's outputs are written in
// order: the product's outputs are planes far apart, and a walk down the rows for each strip
// would write as many streams at once as there are filters.
template <TileSink Sink>
void WalkQuads(int64_t rows, int64_t cols, int64_t quads, const int8_t* lhs, int64_t lhsStride,
               const uint8_t* rhs, Sink& sink) {
  const int64_t stripBytes = quads * 4 * kStripColumns;
  for (int64_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const int64_t height = std::min(kTileRows, rows - r0);
    const uint8_t* strip = rhs;
    for (int64_t c0 = 0; c0 < cols; c0 += kStripColumns, strip += stripBytes) {
      const int64_t width = std::min(kStripColumns, cols - c0);
      QuadTileOf<kTileRows>(height, quads, lhs + r0 * lhsStride, lhsStride, strip, r0, c0, width,
                            sink);
    }
  }
}

// Four planes of bytes, `strips` whole strips of each, into the right operand's layout: the strip
// from column 16 s on at target + s * step, each column's four bytes side by side.
inline void InterleaveQuads(const uint8_t* const* planes, int64_t strips, int64_t step,
                            uint8_t* target) {
  static_assert(kStripColumns == 16, "a strip is one 16-byte load of each plane");
  const auto load = [=](int64_t j, int64_t c) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[j] + c));
  };
  const auto store = [=](uint8_t* to, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
  };
  for (int64_t s = 0; s < strips; ++s, target += step) {
    const int64_t c = s * kStripColumns;
    const __m128i a = load(0, c), b = load(1, c), e = load(2, c), d = load(3, c);
    const __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
    const __m128i edLow = _mm_unpacklo_epi8(e, d), edHigh = _mm_unpackhi_epi8(e, d);
    store(target, _mm_unpacklo_epi16(abLow, edLow));
    store(target + 16, _mm_unpackhi_epi16(abLow, edLow));
    store(target + 32, _mm_unpacklo_epi16(abHigh, edHigh));
    store(target + 48, _mm_unpackhi_epi16(abHigh, edHigh));
  }
}

inline void MultiplyQuadBytes(int64_t rows, int64_t cols, int64_t quads, const int8_t* lhs,
                              int64_t lhsStride, const uint8_t* rhs,
                              const runtime::quantized::RowScales& scales, uint8_t* out,
                              int64_t outStride) {
  WithByteSink(rows, scales, out, outStride,
               [&](auto& sink) { WalkQuads(rows, cols, quads, lhs, lhsStride, rhs, sink); });
}

}  // namespace ns_qim::QIM_ISA
