// Sums brought to the scale of an INT8 or UINT8 output, compiled once per instruction set (see
// cpu/simd/target.h) against the operations of cpu/simd/vector.h.
//
// The values must equal those of quantized::Requantize, which works in double: each sum offset by
// the bias modulo 2^32, times the multiplier, plus the zero point, clamped to [lo, hi] and rounded
// to nearest even. Floats give the same integer wherever the scaled value lies clear of a half:
// in float the product and the sum are each within 2^-24 of their size of the exact values, so
// below 2^10 (and beyond it every value clamps alike) within 2^-12 together, and double is closer
// still. The few lanes within kNearHalf of a half are done again in double.

namespace ns_qim::QIM_ISA {

constexpr int64_t kFloatLanes = kBytes / 4;
constexpr float kNearHalf = 0x1p-11f;

// One sum as quantized::Requantize brings it, the low byte of the result stored.
inline uint8_t RequantizeOne(int32_t value, uint32_t bias, double multiplier, double zero,
                             double low, double high) {
  constexpr double kUnits = 0x1.8p52;
  const auto sum = static_cast<int32_t>(static_cast<uint32_t>(value) + bias);
  double scaled = static_cast<double>(sum) * multiplier + zero;
  scaled = scaled < low ? low : scaled;
  scaled = scaled > high ? high : scaled;
  return static_cast<uint8_t>(static_cast<int32_t>((scaled + kUnits) - kUnits));
}

// The constants of bringing a vector of sums, each already offset by its bias, to bytes.
struct FloatScale {
  F32 shift, floor, ceiling, doubtful, units;

  FloatScale(int32_t zeroPoint, int32_t lo, int32_t hi)
      : shift(Broadcast<F32>(static_cast<float>(zeroPoint))),
        floor(Broadcast<F32>(static_cast<float>(lo))),
        ceiling(Broadcast<F32>(static_cast<float>(hi))),
        doubtful(Broadcast<F32>(0.5f - kNearHalf)),
        // Adding and taking away 1.5 * 2^23 rounds floats below 2^22 to integers, ties to even.
        units(Broadcast<F32>(0x1.8p23f)) {}

  // The integers in the low byte of each lane; `redo` marks the lanes too near a half for floats
  // to decide.
  S32 Apply(S32 sum, F32 factor, S32& redo) const {
    const F32 clamped = Min(Max(ToFloat(sum) * factor + shift, floor), ceiling);
    // The sum with 1.5 * 2^23 holds the rounded value in its low bits, two's complement.
    const F32 shifted = clamped + units;
    const F32 distance = F32(U32(clamped - (shifted - units)) & 0x7FFFFFFFu);
    redo = distance > doubtful;
    return S32(U32(shifted) - U32(units)) & 0xFF;
  }
};

inline void RequantizeBytes(const int32_t* __restrict sums, int64_t count, uint32_t bias,
                            double multiplier, int32_t zeroPoint, int32_t lo, int32_t hi,
                            uint8_t* __restrict y) {
  const auto low = static_cast<double>(lo);
  const auto high = static_cast<double>(hi);
  const auto zero = static_cast<double>(zeroPoint);
  const FloatScale scale(zeroPoint, lo, hi);
  // The multiplier is a float widened, so this is exact.
  const F32 factor = Broadcast<F32>(static_cast<float>(multiplier));
  const U32 offset = Broadcast<U32>(bias);
  // With a finite multiplier no lane is NaN; an infinite or NaN one is left to the doubles.
  const auto single = static_cast<float>(multiplier);
  const bool finite = single - single == 0.0f;
  int64_t i = 0;
  for (; finite && i + kFloatLanes <= count; i += kFloatLanes) {
    S32 redo;
    StoreAs8<kFloatLanes>(y + i, scale.Apply(S32(Load<U32>(sums + i) + offset), factor, redo));
    if (!Any(U8(redo))) continue;
    for (int64_t lane = 0; lane < kFloatLanes; ++lane) {
      if (redo[lane])
        y[i + lane] = RequantizeOne(sums[i + lane], bias, multiplier, zero, low, high);
    }
  }
  for (; i < count; ++i) y[i] = RequantizeOne(sums[i], bias, multiplier, zero, low, high);
}

// Brings the lanes of a strip's sums (`low`, then `high`) that `redo` marks to bytes again in
// double, into `into`; `multiplierOf(c)` gives the multiplier of the strip's column c.
template <class MultiplierOf>
void RedoMarkedLanes(U32 low, U32 high, const S32 (&redo)[2], MultiplierOf multiplierOf,
                     int32_t zeroPoint, int32_t lo, int32_t hi, uint8_t* into) {
  int32_t sums[kStripColumns];
  Store(sums, low);
  Store(sums + kSumLanes, high);
  for (int64_t c = 0; c < kStripColumns; ++c) {
    if (!redo[c / kSumLanes][c % kSumLanes]) continue;
    into[c] = RequantizeOne(sums[c], 0, multiplierOf(c), zeroPoint, lo, hi);
  }
}

// Brings the sums of each tile of the product to bytes as RequantizeBytes does, row by row with
// the row's bias and multiplier, while they are still in registers. The sums start from the
// row's bias, which wraps with them modulo 2^32. `Finite` says that every row's multiplier is
// finite; otherwise every lane is left to the doubles.
template <bool Finite>
struct ByteSink {
  const runtime::quantized::RowScales& rows;
  FloatScale scale;
  uint8_t* out;
  int64_t outStride;

  U32 Start(int64_t row) const { return Broadcast<U32>(rows.bias[row]); }

  void Put(int64_t row, int64_t c0, int64_t width, U32 low, U32 high) const {
    const float multiplier = rows.multiplier[row];
    uint8_t* target = out + row * outStride + c0;
    uint8_t edge[kStripColumns];
    uint8_t* into = width == kStripColumns ? target : edge;
    S32 redo[2] = {Broadcast<S32>(-1), Broadcast<S32>(-1)};
    if constexpr (Finite) {
      const F32 factor = Broadcast<F32>(multiplier);
      const S32 first = scale.Apply(S32(low), factor, redo[0]);
      const S32 second = scale.Apply(S32(high), factor, redo[1]);
      // Both vectors narrowed together, which the bytes (0 to 255) survive; the first half kept.
      Store<kStripColumns>(into, NarrowInOrder(first, second, first, second));
    }
    if (!Finite || Any(U8(redo[0] | redo[1]))) {
      RedoMarkedLanes(
          low, high, redo, [multiplier](int64_t) { return multiplier; }, rows.zeroPoint, rows.lo,
          rows.hi, into);
    }
    if (into == edge) std::copy_n(edge, width, target);
  }
};

// Calls walk(sink) with the ByteSink that `scales` asks for.
template <class Walk>
void WithByteSink(int64_t rows, const runtime::quantized::RowScales& scales, uint8_t* out,
                  int64_t outStride, Walk walk) {
  const FloatScale scale(scales.zeroPoint, scales.lo, scales.hi);
  // With finite multipliers no lane is NaN; an infinite or NaN one is left to the doubles.
  bool finite = true;
  for (int64_t r = 0; r < rows; ++r) {
    finite = finite && scales.multiplier[r] - scales.multiplier[r] == 0.0f;
  }
  if (finite) {
    ByteSink<true> sink{scales, scale, out, outStride};
    return walk(sink);
  }
  ByteSink<false> sink{scales, scale, out, outStride};
  walk(sink);
}

inline void MultiplyPairedBytes(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                                int64_t lhsStride, const int16_t* rhs,
                                const runtime::quantized::RowScales& scales, uint8_t* out,
                                int64_t outStride) {
  WithByteSink(rows, scales, out, outStride,
               [&](auto& sink) { WalkPaired(rows, cols, pairs, lhs, lhsStride, rhs, sink); });
}

}  // namespace ns_qim::QIM_ISA
