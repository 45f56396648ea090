// The taps of a depthwise quantized convolution, compiled once per instruction set (see
// cpu/simd/target.h) against the operations of cpu/simd/vector.h.
//
// The channel lies in the layout of DepthwiseShape, where every tap of a row of outputs reads
// consecutive values. A vector of outputs keeps its sums in registers over all taps, two taps at a
// time: the values of both are interleaved and multiplied with the pair of their weights, so that
// each sum is stored once. Sums wrap modulo 2^32.

namespace ns_qim::QIM_ISA {

constexpr int64_t kDepthwiseLanes = kBytes / 2;
// Taps that one pass over a row holds; larger kernels take more passes, adding to what is stored.
constexpr int64_t kPassTaps = 32;

// Sums of `count` outputs from `row`, over the taps whose offsets and paired weights are given.
// `first` stores them, otherwise they are added to what `sums` holds. A first pass may store
// whole vectors over the `room` values after the row, which later rows write again.
inline void DepthwiseRow(const int16_t* row, const int64_t* offsets, const int32_t* weights,
                         int64_t pairs, int64_t count, bool first, int64_t room, int32_t* sums) {
  for (int64_t x = 0; x < count; x += kDepthwiseLanes) {
    Halves<S32> total{S32{}, S32{}};
    for (int64_t p = 0; p < pairs; ++p) {
      const S16 a = Load<S16>(row + offsets[2 * p] + x);
      const S16 b = Load<S16>(row + offsets[2 * p + 1] + x);
      const Halves<S16> both = Interleave(a, b);
      const S16 weight = S16(Broadcast<S32>(weights[p]));
      total.low += MultiplyAddPairs(both.low, weight);
      total.high += MultiplyAddPairs(both.high, weight);
    }
    const int64_t width = std::min(kDepthwiseLanes, count - x);
    if (first && (width == kDepthwiseLanes || x + kDepthwiseLanes <= count + room)) {
      StoreInOrder(sums + x, total);
      continue;
    }
    int32_t lanes[kDepthwiseLanes];
    StoreInOrder(lanes, total);
    for (int64_t i = 0; i < width; ++i) {
      const uint32_t before = first ? 0 : static_cast<uint32_t>(sums[x + i]);
      sums[x + i] = static_cast<int32_t>(before + static_cast<uint32_t>(lanes[i]));
    }
  }
}

// Where padded column `column` of a row lies in its phases.
inline int64_t PhaseOffset(const runtime::quantized::DepthwiseShape& s, int64_t column) {
  const int64_t across = s.stride[2];
  if (across == 1) return column;
  if (across == 2) return (column & 1) * s.phaseWidth + (column >> 1);
  return column % across * s.phaseWidth + column / across;
}

inline void DepthwiseSums(const runtime::quantized::DepthwiseShape& s, const int16_t* laid,
                          const int16_t* weights, int32_t* sums) {
  const int64_t py = s.padded[1];
  const int64_t rowStride = s.stride[2] * s.phaseWidth;
  const int64_t taps = s.kernel[0] * s.kernel[1] * s.kernel[2];
  for (int64_t start = 0; start < taps; start += kPassTaps) {
    const int64_t passTaps = std::min(kPassTaps, taps - start);
    int64_t offsets[kPassTaps + 1];
    int32_t paired[kPassTaps / 2 + 1];
    // The taps in order, counted rather than divided out: this runs for every channel.
    int64_t tap = 0;
    for (int64_t kz = 0; kz < s.kernel[0]; ++kz) {
      for (int64_t ky = 0; ky < s.kernel[1]; ++ky) {
        const int64_t line = (kz * s.dilation[0] * py + ky * s.dilation[1]) * rowStride;
        for (int64_t kx = 0; kx < s.kernel[2]; ++kx, ++tap) {
          if (tap < start || tap >= start + passTaps) continue;
          offsets[tap - start] = line + PhaseOffset(s, kx * s.dilation[2]);
        }
      }
    }
    // An odd tap out is paired with a weight of 0 over the same values.
    offsets[passTaps] = offsets[passTaps - 1];
    for (int64_t p = 0; 2 * p < passTaps; ++p) {
      const auto low = static_cast<uint16_t>(weights[start + 2 * p]);
      const auto high =
          2 * p + 1 < passTaps ? static_cast<uint16_t>(weights[start + 2 * p + 1]) : uint16_t{0};
      paired[p] = static_cast<int32_t>(uint32_t{low} | uint32_t{high} << 16);
    }
    const int64_t pairs = (passTaps + 1) / 2;
    int32_t* out = sums;
    // What the rows after this one hold, and what may be written past the plane.
    int64_t room = s.output[0] * s.output[1] * s.output[2] + s.spare;
    for (int64_t oz = 0; oz < s.output[0]; ++oz) {
      for (int64_t oy = 0; oy < s.output[1]; ++oy, out += s.output[2]) {
        const int64_t row = (oz * s.stride[0] * py + oy * s.stride[1]) * rowStride;
        room -= s.output[2];
        DepthwiseRow(laid + row, offsets, paired, pairs, s.output[2], start == 0, room, out);
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
