#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

static_assert(kBytes == 16, "the running sums rely on widening that keeps the order");

// Lane i becomes the sum of lanes 0 to i.
inline U16 RunningSums(U16 v) {
  v += ShiftLanes<1>(v);
  v += ShiftLanes<2>(v);
  return v + ShiftLanes<4>(v);
}

[[gnu::flatten]] inline void IntegralImage(uint32_t* dst, intptr_t dstStride, const uint8_t* src,
                                           intptr_t srcStride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint32_t* row = dst + y * dstStride;
    U32 carry = {};  // The sum of the row so far, in every lane.
    ForEachStep<kBytes, 1>(w, [=, &carry]<int N>(Columns<N>, intptr_t x) {
      // Summing pairs of columns first lets one pass over eight lanes serve all sixteen.
      const Pairs<U16> bytes = Split(Load<U8, N>(src + y * srcStride + x));
      const U16 odd = RunningSums(bytes.even + bytes.odd), even = odd - bytes.odd;
      const Halves<S32> left = Widen(__builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11));
      const Halves<S32> right =
          Widen(__builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15));
      const U32 sums[] = {U32(left.low) + carry, U32(left.high) + carry, U32(right.low) + carry,
                          U32(right.high) + carry};

      constexpr int kStored = std::min(4 * N, kBytes);
      for (intptr_t i = 0; 4 * i < N; ++i) {
        uint32_t* out = row + x + 4 * i;
        Store<kStored>(out, sums[i] + Load<U32, kStored>(out - dstStride));
      }
      // Lanes beyond a narrow step add nothing, so the last one always holds the whole sum.
      carry = __builtin_shufflevector(sums[3], sums[3], 3, 3, 3, 3);
    });
  }
}

}  // namespace ns_qim::QIM_ISA
