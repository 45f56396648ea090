#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

[[gnu::flatten]] inline void KeyMask(uint8_t* mask, intptr_t maskStride, const uint8_t* luma,
                                     const uint8_t* u, const uint8_t* v, intptr_t yStride,
                                     int32_t w, int32_t h) {
  constexpr int16_t kThreshold = 78;
  for (intptr_t row = 0; row < h / 2; ++row) {
    const uint8_t* upper = luma + 2 * row * yStride;
    const intptr_t chroma = row * (yStride / 2);
    ForEachStep<kBytes / 2, 8>(w / 2, [=]<int N>(Columns<N>, intptr_t x) {
      const Pairs<U16> darker =
          Split(Min(Load<U8, 2 * N>(upper + 2 * x), Load<U8, 2 * N>(upper + yStride + 2 * x)));
      const U16 cb = LoadAs16<N>(u + chroma + x), cr = LoadAs16<N>(v + chroma + x);
      // With their high bytes clear, these lanes can go through the byte operations.
      const U8 darkest = Min(U8(darker.even), U8(darker.odd));
      const auto largest = S16(Max(darkest, Max(U8(cb), U8(cr))));
      const S16 key = (largest < kThreshold) | (S16(cb + cr) < kThreshold);
      StoreAs8<N>(mask + row * maskStride + x, ~key & 255);
    });
  }
}

}  // namespace ns_qim::QIM_ISA
