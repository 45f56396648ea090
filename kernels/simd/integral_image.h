#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

[[gnu::flatten]] inline void IntegralImage(uint32_t* dst, intptr_t dstStride, const uint8_t* src,
                                           intptr_t srcStride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint32_t* row = dst + y * dstStride;
    U32 carry = {};  // The sum of the row so far, in every lane.
    ForEachStep<kBytes, 1>(w, [=, &carry]<int N>(Columns<N>, intptr_t x) {
      // Summing pairs of columns first lets one pass over 16-bit lanes serve twice as many bytes.
      const U8 bytes = Load<U8, N>(src + y * srcStride + x);
      const U16 odd = RunningPairSums(bytes), even = odd - Split(bytes).odd;
      const Quarters<S32> sums = JoinAs32(even, odd);

      constexpr int kStored = std::min(4 * N, kBytes);
      for (intptr_t i = 0; i < 4 * N / kStored; ++i) {
        uint32_t* out = row + x + i * (kBytes / 4);
        Store<kStored>(out, U32(sums.part[i]) + carry + Load<U32, kStored>(out - dstStride));
      }
      // Lanes beyond a narrow step add nothing, so the last one always holds the whole sum.
      carry = BroadcastLast(U32(sums.part[3]) + carry);
    });
  }
}

}  // namespace ns_qim::QIM_ISA
