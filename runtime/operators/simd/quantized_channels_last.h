// Quantized convolutions over uint8 values that lie channels last, for AVX2 alone (it takes the
// byte multiply-add of quad_product.h and the requantising of quantized_requantize.h).
//
// Channels last, a pixel's channels are consecutive bytes. So the input of a convolution is
// already a matrix of pixels by depth that needs no unrolling where the filter is one tap, and the
// filters are the operand laid out at load: out (pixels x filters) = x (pixels x depth) * w^T. A
// tile broadcasts four bytes of depth of each of its pixels and multiplies them with a strip of
// 16 filters, each row of the result a pixel's filters, brought to bytes with each filter's scale.
//
// A depthwise convolution adds its taps for a vector of channels at a time, each tap a load of
// consecutive bytes, which no per-channel layout pass precedes, and along a row of pixels each
// tap moves on by the stride.

namespace ns_qim::QIM_ISA {

// Sums brought to bytes in fewer steps than FloatScale takes, to the same values: the product is
// rounded to an integer by the conversion (to nearest even, as the processor rounds by default)
// and the zero point added after, in 16 bits with saturation, which then also clamps to the
// type's range when narrowed. Both are exact, the zero point being an integer and the range that
// of the output's type. Lanes within kNearHalf of a half are marked to be done again in double.
struct RoundingScale {
  F32 ceiling = Broadcast<F32>(0x1p30f);  // Past the range, below where the conversion fails.
  F32 doubtful = Broadcast<F32>(0.5f - kNearHalf);
  __m256i zero;
  bool isSigned;

  RoundingScale(int32_t zeroPoint, int32_t lo)
      : zero(_mm256_set1_epi16(static_cast<int16_t>(zeroPoint))), isSigned(lo < 0) {}

  S32 Round(S32 sum, F32 factor, S32& redo) const {
    const F32 scaled = Min(ToFloat(sum) * factor, ceiling);
    const auto rounded = S32(_mm256_cvtps_epi32(scaled));
    const F32 distance = F32(U32(scaled - ToFloat(rounded)) & 0x7FFFFFFFu);
    redo = distance > doubtful;
    return rounded;
  }

  // Sixteen rounded values in order (in the 16-bit lanes of `values`), as bytes.
  __m128i Bytes(__m256i values) const {
    const __m256i shifted = _mm256_adds_epi16(values, zero);
    const __m128i low = _mm256_castsi256_si128(shifted);
    const __m128i high = _mm256_extracti128_si256(shifted, 1);
    return isSigned ? _mm_packs_epi16(low, high) : _mm_packus_epi16(low, high);
  }
};

// Brings each tile's sums to bytes, the scale and bias those of the columns (the filters).
// `Finite` says every multiplier is finite; otherwise every lane is left to the doubles.
template <bool Finite>
struct ColumnByteSink {
  const runtime::quantized::ColumnScales& columns;
  RoundingScale scale;
  uint8_t* out;
  int64_t outStride;

  // The sums of `Rows` pixels over a whole strip: every row brought to bytes first, and only
  // where a lane of any of them lies near a half, which is rare, is each row done again by Put.
  template <int64_t Rows>
  void PutRows(int64_t r0, int64_t c0, int64_t width, const U32 (&sums)[Rows][2]) const {
    if constexpr (Finite) {
      if (width == kStripColumns) {
        const F32 low = Load<F32>(columns.multiplier + c0);
        const F32 high = Load<F32>(columns.multiplier + c0 + kSumLanes);
        S32 doubt{};
        for (int64_t r = 0; r < Rows; ++r) {
          S32 redo[2];
          const S32 first = scale.Round(S32(sums[r][0]), low, redo[0]);
          const S32 second = scale.Round(S32(sums[r][1]), high, redo[1]);
          doubt |= redo[0] | redo[1];
          const __m256i values =
              _mm256_permute4x64_epi64(_mm256_packs_epi32(__m256i(first), __m256i(second)), 0xD8);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (r0 + r) * outStride + c0),
                           scale.Bytes(values));
        }
        if (!Any(U8(doubt))) return;
      }
    }
    for (int64_t r = 0; r < Rows; ++r) Put(r0 + r, c0, width, sums[r][0], sums[r][1]);
  }

  void Put(int64_t row, int64_t c0, int64_t width, U32 low, U32 high) const {
    uint8_t* target = out + row * outStride + c0;
    uint8_t edge[kStripColumns];
    uint8_t* into = width == kStripColumns ? target : edge;
    S32 redo[2] = {Broadcast<S32>(-1), Broadcast<S32>(-1)};
    if constexpr (Finite) {
      const S32 first = scale.Round(S32(low), Load<F32>(columns.multiplier + c0), redo[0]);
      const S32 second =
          scale.Round(S32(high), Load<F32>(columns.multiplier + c0 + kSumLanes), redo[1]);
      // Packing works within halves: the quarters put back in order.
      const __m256i values =
          _mm256_permute4x64_epi64(_mm256_packs_epi32(__m256i(first), __m256i(second)), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(into), scale.Bytes(values));
    }
    if (!Finite || Any(U8(redo[0] | redo[1]))) {
      const float* multipliers = columns.multiplier + c0;
      RedoMarkedLanes(
          low, high, redo, [multipliers](int64_t c) { return multipliers[c]; }, columns.zeroPoint,
          columns.lo, columns.hi, into);
    }
    if (into == edge) std::copy_n(edge, width, target);
  }
};

// A tile of Rows pixels by one strip of filters, from column `c0` on; `Half` for a last strip of
// no more filters than a vector's sums.
// Kept out of line: inlined into the walk, the sink's constants crowd the sums out of registers.
template <int64_t Rows, bool Half, class Sink>
[[gnu::noinline]] void PixelTile(int64_t quads, const uint8_t* x, int64_t xStride,
                                 const int8_t* strip, const uint32_t* bias, int64_t r0, int64_t c0,
                                 int64_t width, Sink& sink) {
  const U32 startLow = Load<U32>(bias + c0);
  const U32 startHigh = Load<U32>(bias + c0 + kSumLanes);
  U32 sums[Rows][2];
  for (int64_t r = 0; r < Rows; ++r) {
    sums[r][0] = startLow;
    sums[r][1] = startHigh;
  }
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t q = 0; q < quads; ++q, strip += 4 * kStripColumns) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip));
    const __m256i high =
        Half ? __m256i{} : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(strip + kBytes));
    for (int64_t r = 0; r < Rows; ++r) {
      int32_t quad = 0;
      std::memcpy(&quad, x + r * xStride + 4 * q, sizeof(quad));
      const __m256i bytes = _mm256_set1_epi32(quad);
      sums[r][0] += U32(_mm256_madd_epi16(_mm256_maddubs_epi16(bytes, low), ones));
      if constexpr (!Half) {
        sums[r][1] += U32(_mm256_madd_epi16(_mm256_maddubs_epi16(bytes, high), ones));
      }
    }
  }
  sink.PutRows(r0, c0, width, sums);
}

template <int64_t Rows, class Sink>
void PixelTileOf(int64_t height, int64_t quads, const uint8_t* x, int64_t xStride,
                 const int8_t* strip, const uint32_t* bias, int64_t r0, int64_t c0, int64_t width,
                 Sink& sink) {
  if constexpr (Rows > 1) {
    if (height < Rows) {
      return PixelTileOf<Rows - 1>(height, quads, x, xStride, strip, bias, r0, c0, width, sink);
    }
  }
  if (width <= kSumLanes) {
    return PixelTile<Rows, true>(quads, x, xStride, strip, bias, r0, c0, width, sink);
  }
  PixelTile<Rows, false>(quads, x, xStride, strip, bias, r0, c0, width, sink);
}

// Pixels that a block holds so that its rows stay in the second-level cache while every strip of
// filters passes over them.
constexpr int64_t kPixelBlockBytes = 96 * 1024;
// Two sums a pixel and the strip's two vectors, the broadcast and the ones beside them.
constexpr int64_t kPixelTileRows = 6;

template <class Sink>
void WalkPixels(int64_t pixels, int64_t filters, int64_t quads, const uint8_t* x, int64_t xStride,
                const int8_t* packed, const uint32_t* bias, Sink& sink) {
  const int64_t stripBytes = quads * 4 * kStripColumns;
  const int64_t block = std::max(kPixelTileRows, kPixelBlockBytes / std::max<int64_t>(1, xStride) /
                                                     kPixelTileRows * kPixelTileRows);
  for (int64_t b0 = 0; b0 < pixels; b0 += block) {
    const int64_t end = std::min(pixels, b0 + block);
    const int8_t* strip = packed;
    for (int64_t c0 = 0; c0 < filters; c0 += kStripColumns, strip += stripBytes) {
      const int64_t width = std::min(kStripColumns, filters - c0);
      for (int64_t r0 = b0; r0 < end; r0 += kPixelTileRows) {
        const int64_t height = std::min(kPixelTileRows, end - r0);
        PixelTileOf<kPixelTileRows>(height, quads, x + r0 * xStride, xStride, strip, bias, r0, c0,
                                    width, sink);
      }
    }
  }
}

inline void MultiplyPixelQuads(int64_t pixels, int64_t filters, int64_t quads, const uint8_t* x,
                               int64_t xStride, const int8_t* packed,
                               const runtime::quantized::ColumnScales& columns, uint8_t* out) {
  const RoundingScale scale(columns.zeroPoint, columns.lo);
  if (columns.finite) {
    ColumnByteSink<true> sink{columns, scale, out, filters};
    return WalkPixels(pixels, filters, quads, x, xStride, packed, columns.bias, sink);
  }
  ColumnByteSink<false> sink{columns, scale, out, filters};
  WalkPixels(pixels, filters, quads, x, xStride, packed, columns.bias, sink);
}

constexpr int64_t kChannelLanes = kBytes / 2;

// The channel within its vector that each 32-bit lane of the depthwise sums holds, the low
// vector's lanes first: Interleave and MultiplyAddPairs keep the order of Widen, not the channels'.
inline std::array<int16_t, kChannelLanes> LaneChannels() {
  int16_t index[kChannelLanes];
  for (int64_t c = 0; c < kChannelLanes; ++c) index[c] = static_cast<int16_t>(c);
  const Halves<S16> both = Interleave(Load<S16>(index), Load<S16>(index));
  int16_t pairs[2 * kChannelLanes];
  Store(pairs, both.low);
  Store(pairs + kChannelLanes, both.high);
  std::array<int16_t, kChannelLanes> lanes{};
  for (int64_t j = 0; j < kChannelLanes; ++j) lanes[static_cast<size_t>(j)] = pairs[2 * j];
  return lanes;
}

// The depthwise weights and scales as DepthwiseRow reads them: for each whole vector of
// channels, each pair of taps as two vectors interleaved as Interleave gives the values (an odd
// last tap paired with 0), and each channel's bias and multiplier in the order of the lanes.
inline void PackDepthwise(int64_t channels, int64_t taps, const int16_t* weights,
                          const uint32_t* bias, const float* multiplier, int16_t* packed,
                          uint32_t* laneBias, float* laneMultiplier) {
  const int64_t pairs = (taps + 1) / 2;
  const std::array<int16_t, kChannelLanes> lanes = LaneChannels();
  for (int64_t c0 = 0; c0 + kChannelLanes <= channels; c0 += kChannelLanes) {
    for (int64_t p = 0; p < pairs; ++p, packed += 2 * kChannelLanes) {
      int16_t a[kChannelLanes], b[kChannelLanes];
      for (int64_t c = 0; c < kChannelLanes; ++c) {
        a[c] = weights[(c0 + c) * taps + 2 * p];
        b[c] = 2 * p + 1 < taps ? weights[(c0 + c) * taps + 2 * p + 1] : int16_t{0};
      }
      const Halves<S16> both = Interleave(Load<S16>(a), Load<S16>(b));
      Store(packed, both.low);
      Store(packed + kChannelLanes, both.high);
    }
    for (int64_t j = 0; j < kChannelLanes; ++j) {
      const int64_t channel = c0 + lanes[static_cast<size_t>(j)];
      laneBias[c0 + j] = bias[channel];
      laneMultiplier[c0 + j] = multiplier[channel];
    }
  }
}

// `count` output pixels of a depthwise convolution, in a row: `taps` points at each tap's
// channels for the first, each pixel's `step` bytes on from the last. The values keep their zero
// point, whose share the biases give back (a tap in the padding reads the zero point). Each
// vector of channels is brought to bytes as soon as its taps are added. `Taps` is the number of
// taps where the compiler is to know it, else 0.
template <int64_t Taps>
void DepthwiseRowOf(const runtime::quantized::DepthwiseRowShape& s, const uint8_t* const* taps,
                    int64_t step, int64_t count, uint8_t* out) {
  const runtime::quantized::ColumnScales& columns = s.columns;
  const int64_t tapCount = Taps > 0 ? Taps : s.taps;
  const int64_t pairs = (tapCount + 1) / 2;
  const int64_t whole = s.channels / kChannelLanes * kChannelLanes;
  const RoundingScale scale(columns.zeroPoint, columns.lo);
  // The sums of the vector of channels from c0 on of the pixel `at` bytes on.
  const auto sumsOf = [&](int64_t at, int64_t c0, const int16_t* w) {
    Halves<S32> total{Load<S32>(s.laneBias + c0), Load<S32>(s.laneBias + c0 + kFloatLanes)};
    for (int64_t p = 0; p < pairs; ++p, w += 2 * kChannelLanes) {
      const S16 a = S16(LoadAs16<kChannelLanes>(taps[2 * p] + at + c0));
      // An odd tap out is paired with a weight of 0 over its own values.
      const S16 b =
          2 * p + 1 < tapCount ? S16(LoadAs16<kChannelLanes>(taps[2 * p + 1] + at + c0)) : a;
      const Halves<S16> both = Interleave(a, b);
      total.low += MultiplyAddPairs(both.low, Load<S16>(w));
      total.high += MultiplyAddPairs(both.high, Load<S16>(w + kChannelLanes));
    }
    return total;
  };
  const auto store = [&](const Halves<S32>& total, int64_t c0, uint8_t* pixel) {
    S32 redo[2] = {Broadcast<S32>(-1), Broadcast<S32>(-1)};
    if (columns.finite) {
      const S32 first = scale.Round(total.low, Load<F32>(s.laneMultiplier + c0), redo[0]);
      const S32 second =
          scale.Round(total.high, Load<F32>(s.laneMultiplier + c0 + kFloatLanes), redo[1]);
      // Narrowing undoes the order of the lanes.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + c0),
                       scale.Bytes(__m256i(Narrow(first, second))));
    }
    if (columns.finite && !Any(U8(redo[0] | redo[1]))) return;
    const std::array<int16_t, kChannelLanes> lanes = LaneChannels();
    int32_t sums[kChannelLanes];
    Store(sums, total.low);
    Store(sums + kFloatLanes, total.high);
    for (int64_t j = 0; j < kChannelLanes; ++j) {
      if (!redo[j / kFloatLanes][j % kFloatLanes]) continue;
      const int64_t channel = c0 + lanes[static_cast<size_t>(j)];
      pixel[channel] = RequantizeOne(sums[j], 0, columns.multiplier[channel], columns.zeroPoint,
                                     columns.lo, columns.hi);
    }
  };
  const auto rest = [&](int64_t at, uint8_t* pixel) {
    for (int64_t c = whole; c < s.channels; ++c) {
      uint32_t sum = columns.bias[c];
      for (int64_t t = 0; t < tapCount; ++t) {
        sum +=
            static_cast<uint32_t>(int32_t{taps[t][at + c]} * int32_t{s.weights[c * tapCount + t]});
      }
      pixel[c] = RequantizeOne(static_cast<int32_t>(sum), 0, columns.multiplier[c],
                               columns.zeroPoint, columns.lo, columns.hi);
    }
  };
  const int64_t vectorValues = pairs * 2 * kChannelLanes;
  int64_t i = 0;
  // Two pixels at a time share each load of the weights, and their sums are independent chains.
  for (; i + 2 <= count; i += 2, out += 2 * s.channels) {
    const int16_t* w = s.packed;
    for (int64_t c0 = 0; c0 < whole; c0 += kChannelLanes, w += vectorValues) {
      const Halves<S32> first = sumsOf(i * step, c0, w);
      const Halves<S32> second = sumsOf((i + 1) * step, c0, w);
      store(first, c0, out);
      store(second, c0, out + s.channels);
    }
    rest(i * step, out);
    rest((i + 1) * step, out + s.channels);
  }
  if (i < count) {
    const int16_t* w = s.packed;
    for (int64_t c0 = 0; c0 < whole; c0 += kChannelLanes, w += vectorValues) {
      store(sumsOf(i * step, c0, w), c0, out);
    }
    rest(i * step, out);
  }
}

// Kernels of 3 x 3, the most common, have their taps unrolled.
inline void DepthwiseRow(const runtime::quantized::DepthwiseRowShape& s, const uint8_t* const* taps,
                         int64_t step, int64_t count, uint8_t* out) {
  if (s.taps == 9) return DepthwiseRowOf<9>(s, taps, step, count, out);
  DepthwiseRowOf<0>(s, taps, step, count, out);
}

// QuantizeLinear's loop over 32 floats at a time: the quotient with NaN made 0, clamped to just
// past the type's range (beyond which saturation decides alike), rounded by the conversion to
// nearest even, then offset by the zero point and saturated as it is narrowed.
inline void QuantizeBytes(const float* x, int64_t count, float scale, int32_t zeroPoint,
                          bool isSigned, uint8_t* y) {
  const int32_t lo = isSigned ? -128 : 0;
  const F32 divisor = Broadcast<F32>(scale);
  const F32 low = Broadcast<F32>(static_cast<float>(lo - zeroPoint - 1));
  const F32 high = Broadcast<F32>(static_cast<float>(lo + 255 - zeroPoint + 1));
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const auto quotient = [&](const float* from) {
    const F32 q = Load<F32>(from) / divisor;
    const F32 kept = F32(U32(q) & U32(q == q));
    return _mm256_cvtps_epi32(Min(Max(kept, low), high));
  };
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i words[2];
    for (int h = 0; h < 2; ++h) {
      // Packing works within halves: the quarters put back in order.
      const __m256i packed =
          _mm256_packs_epi32(quotient(x + i + 16 * h), quotient(x + i + 16 * h + 8));
      words[h] = _mm256_adds_epi16(_mm256_permute4x64_epi64(packed, 0xD8), zero);
    }
    const __m256i bytes =
        isSigned ? _mm256_packs_epi16(words[0], words[1]) : _mm256_packus_epi16(words[0], words[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), _mm256_permute4x64_epi64(bytes, 0xD8));
  }
  for (; i < count; ++i) {
    float q = x[i] / scale;
    q = q == q ? q : 0.0F;
    q = std::min(std::max(q, low[0]), high[0]);
    const int32_t value = static_cast<int32_t>(std::nearbyint(q)) + zeroPoint;
    y[i] = static_cast<uint8_t>(std::clamp(value, lo, lo + 255));
  }
}

// DequantizeLinear's loop over 8 bytes at a time: each widened, less the zero point (exact in
// int32 and then in floats), times the scale.
inline void DequantizeBytes(const uint8_t* x, int64_t count, float scale, int32_t zeroPoint,
                            bool isSigned, float* y) {
  const F32 factor = Broadcast<F32>(scale);
  const __m256i zero = _mm256_set1_epi32(zeroPoint);
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
    const __m256i wide = isSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    const F32 centred = _mm256_cvtepi32_ps(_mm256_sub_epi32(wide, zero));
    Store(y + i, centred * factor);
  }
  for (; i < count; ++i) {
    const int32_t value = isSigned ? int32_t{static_cast<int8_t>(x[i])} : int32_t{x[i]};
    y[i] = static_cast<float>(value - zeroPoint) * scale;
  }
}

}  // namespace ns_qim::QIM_ISA
