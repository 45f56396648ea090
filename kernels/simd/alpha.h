#pragma once

#include "cpu/simd/walks.h"
#include "kernels/simd/division.h"

namespace ns_qim::QIM_ISA {

// What the source and the destination contribute to a pixel, and what their weighted sum is divided
// by, in units of 1/65536.
struct Coverage {
  S32 source, destination, total;
};

// Rounds halves upwards.
inline S32 DivideRounded(S32 dividend, S32 divisor) {
  return Divide(dividend + (divisor >> 1), divisor);
}

using RoundingDivision = S32(S32 dividend, S32 divisor);

// Without coverage the weighted sum is 0, and so is the colour.
template <RoundingDivision Quotient>
S32 MixColours(S32 source, S32 destination, const Coverage& coverage) {
  return Quotient(source * coverage.source + destination * coverage.destination,
                  ZeroToOne(coverage.total));
}

// The alphas before compositing and the combined coverage, each summed over pairs of columns.
struct PairSums {
  S32 sourceAlpha, destinationAlpha, coverage;
};

// Composites luma and alpha of N columns of one row.
template <int N, RoundingDivision Quotient>
PairSums CompositeLuma(uint8_t* dstY, uint8_t* dstAlpha, const uint8_t* srcY,
                       const uint8_t* srcAlpha) {
  const U16 as = LoadAs16<N>(srcAlpha), ad = LoadAs16<N>(dstAlpha);
  const U16 front = as << 8, back = ad * (256 - as), combined = front + back;
  const Pairs<S32> f = Split(front), b = Split(back), c = Split(combined);
  const Pairs<S32> ys = Split(LoadAs16<N>(srcY)), yd = Split(LoadAs16<N>(dstY));
  StoreAs8<N>(dstAlpha, S16(combined >> 8));
  StoreAs8<N>(dstY, S16(Join(MixColours<Quotient>(ys.even, yd.even, {f.even, b.even, c.even}),
                             MixColours<Quotient>(ys.odd, yd.odd, {f.odd, b.odd, c.odd}))));
  return {Split(as).even + Split(as).odd, Split(ad).even + Split(ad).odd, c.even + c.odd};
}

// The total is the mean of the four pixels' totals, not the total of the mean alphas, so a chroma
// sample can come out above 255 and has to be saturated.
inline Coverage ChromaCoverage(const PairSums& upper, const PairSums& lower) {
  const S32 as = (upper.sourceAlpha + lower.sourceAlpha + 2) >> 2;
  const S32 ad = (upper.destinationAlpha + lower.destinationAlpha + 2) >> 2;
  return {as << 8, ad * (256 - as), (upper.coverage + lower.coverage + 2) >> 2};
}

template <RoundingDivision Quotient>
[[gnu::flatten]] void CompositeOver(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha,
                                    intptr_t dstStride, const uint8_t* srcY, const uint8_t* srcU,
                                    const uint8_t* srcV, const uint8_t* srcAlpha,
                                    intptr_t srcStride, int32_t w, int32_t h) {
  for (intptr_t row = 0; row < h / 2; ++row) {
    ForEachStep<kBytes / 4, 1>(w / 2, [=]<int N>(Columns<N>, intptr_t x) {
      const auto compositeRow = [=](intptr_t y) {
        const intptr_t d = y * dstStride + 2 * x, s = y * srcStride + 2 * x;
        return CompositeLuma<2 * N, Quotient>(dstY + d, dstAlpha + d, srcY + s, srcAlpha + s);
      };
      const PairSums upper = compositeRow(2 * row), lower = compositeRow(2 * row + 1);
      const Coverage coverage = ChromaCoverage(upper, lower);
      const intptr_t d = row * (dstStride / 2) + x, s = row * (srcStride / 2) + x;
      StoreAs8<N>(dstU + d,
                  MixColours<Quotient>(LoadAs32<N>(srcU + s), LoadAs32<N>(dstU + d), coverage));
      StoreAs8<N>(dstV + d,
                  MixColours<Quotient>(LoadAs32<N>(srcV + s), LoadAs32<N>(dstV + d), coverage));
    });
  }
}

inline U32 UnpremultiplyPixels(U32 pixels) {
  const auto alpha = S32(pixels >> 24);
  const auto straight = [=](int byte) {
    const auto colour = S32((pixels >> (8 * byte)) & 0xFF);
    const S32 quotient = Divide(colour << 8, ZeroToOne(alpha));
    return U32((quotient | (quotient > 255)) & 0xFF) << (8 * byte);
  };
  return (straight(0) | straight(1) | straight(2) | (pixels & 0xFF000000)) & ~U32(alpha == 0);
}

[[gnu::flatten]] inline void Unpremultiply(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                           intptr_t srcStride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    ForEachBlock<kBytes>(intptr_t{w} * 4, [=](intptr_t x) {
      Store(dst + y * dstStride + x, UnpremultiplyPixels(Load<U32>(src + y * srcStride + x)));
    });
  }
}

}  // namespace ns_qim::QIM_ISA
