#pragma once

#include "cpu/simd/walks.h"
#include "kernels/simd/division.h"

namespace ns_qim::QIM_ISA {

// One row of w weighted means over five cells that lie tapStride apart.
[[gnu::flatten]] inline void WeightedMeans(uint8_t* dst, const uint8_t* src,
                                           const uint16_t* weights, intptr_t tapStride, int32_t w) {
  ForEachStep<kBytes / 2, 4>(w, [=]<int N>(Columns<N>, intptr_t x) {
    Pairs<S32> sum = {};
    U16 totalWeight = {};
    for (int tap = 0; tap < 5; ++tap) {
      const intptr_t cell = x + tap * tapStride;
      const auto weight = Load<U16, 2 * N>(weights + cell);
      const Pairs<S32> product = Split(LoadAs16<N>(src + cell) * weight);
      sum = {sum.even + product.even, sum.odd + product.odd};
      totalWeight += weight;
    }
    // A window without weight sums to 0, and stays 0 when divided by 1.
    const Pairs<S32> divisor = Split(ZeroToOne(totalWeight));
    StoreAs8<N>(dst + x, S16(Join(Divide(sum.even, divisor.even), Divide(sum.odd, divisor.odd))));
  });
}

constexpr intptr_t kFilterBorder = 2;

// Filters the border rows as well, because the vertical pass reads them.
inline void WeightedFilterH(const uint8_t* src, uint8_t* dst, const uint16_t* weights, int32_t w,
                            int32_t h) {
  const intptr_t stride = w + 2 * kFilterBorder;
  for (intptr_t y = 0; y < h + 2 * kFilterBorder; ++y) {
    const intptr_t row = y * stride;
    WeightedMeans(dst + row + kFilterBorder, src + row, weights + row, 1, w);
  }
}

inline void WeightedFilterV(uint8_t* dst, const uint8_t* src, const uint16_t* weights, int32_t w,
                            int32_t h) {
  const intptr_t stride = w + 2 * kFilterBorder;
  for (intptr_t y = 0; y < h; ++y) {
    const intptr_t top = y * stride + kFilterBorder;
    WeightedMeans(dst + y * w, src + top, weights + top, stride, w);
  }
}

}  // namespace ns_qim::QIM_ISA
