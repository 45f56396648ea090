#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

// The bytes of a vector as floats, in the order that Narrow undoes.
inline Quarters<F32> ToFloats(U8 v) {
  const Halves<U16> wide = Widen(v);
  const Halves<S32> low = Widen(wide.low), high = Widen(wide.high);
  return {{ToFloat(low.low), ToFloat(low.high), ToFloat(high.low), ToFloat(high.high)}};
}

[[gnu::flatten]] inline uint32_t CombinePlanes(uint8_t* dst, intptr_t dstStride, const uint8_t* a,
                                               intptr_t aStride, const uint8_t* b, intptr_t bStride,
                                               const uint8_t* c, intptr_t cStride,
                                               const float* coefficients, int32_t w, int32_t h) {
  constexpr uint8_t kSmallestKept = 8;
  float k[4];
  std::memcpy(k, coefficients, sizeof k);
  const auto ka = Broadcast<F32>(k[0]), kb = Broadcast<F32>(k[1]), kc = Broadcast<F32>(k[2]),
             offset = Broadcast<F32>(k[3]);

  U32 total = {};
  for (int32_t y = 0; y < h; ++y) {
    ForEachStep<kBytes, 2>(w, [=, &total]<int N>(Columns<N>, intptr_t x) {
      const Quarters<F32> fa = ToFloats(Load<U8, N>(a + y * aStride + x));
      const Quarters<F32> fb = ToFloats(Load<U8, N>(b + y * bStride + x));
      const Quarters<F32> fc = ToFloats(Load<U8, N>(c + y * cStride + x));
      const auto combine = [&](int i) {
        return Truncate(MultiplyAdd(fc.part[i], kc, MultiplyAdd(fb.part[i], kb, fa.part[i] * ka)) +
                        offset);
      };
      const U8 bytes = Narrow(Narrow(combine(0), combine(1)), Narrow(combine(2), combine(3)));
      const U8 kept = KeepFirst<N>(bytes & U8(bytes >= kSmallestKept));
      Store<N>(dst + y * dstStride + x, kept);
      total += SumBytes(kept);
    });
  }
  return Total(total);
}

[[gnu::flatten]] inline void AddPlane(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                      intptr_t srcStride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = dst + y * dstStride;
    const uint8_t* addend = src + y * srcStride;
    RewriteRow(row, w, [=](intptr_t x) { return Load(row + x) + Load(addend + x); });
  }
}

[[gnu::flatten]] inline void ZeroWhereMask(uint8_t* plane, intptr_t stride, const uint8_t* mask,
                                           intptr_t maskStride, int32_t w, int32_t h) {
  const int32_t pairedRows = h / 2 * 2;
  for (int32_t y = 0; y < pairedRows; ++y) {
    ForEachStep<kBytes, 2>(w, [=]<int N>(Columns<N>, intptr_t x) {
      uint8_t* p = plane + y * stride + x;
      Store<N>(p, Load<U8, N>(p) & ~U8(Load<U8, N>(mask + y * maskStride + x) == 255));
    });
  }
}

}  // namespace ns_qim::QIM_ISA
