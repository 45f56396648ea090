#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

// Totals term(Columns<N>(), x, y) over a plane. An addition has to wait for the one before it, so
// the two rows of a pair keep a total each, and a full step adds two vectors of a row at once.
template <typename Term>
uint32_t SumOverRowPairs(int32_t w, int32_t h, Term term) {
  const auto stepSum = [=]<int N>(Columns<N> columns, intptr_t x, intptr_t y) {
    if constexpr (N > kBytes) {
      return term(Columns<kBytes>(), x, y) + term(Columns<kBytes>(), x + kBytes, y);
    } else {
      return term(columns, x, y);
    }
  };
  U32 upper = {}, lower = {};
  for (intptr_t y = 0; y + 1 < h; y += 2) {
    ForEachStep<2 * kBytes, 2>(w, [&](auto columns, intptr_t x) {
      upper += stepSum(columns, x, y);
      lower += stepSum(columns, x, y + 1);
    });
  }
  return Total(upper + lower);
}

[[gnu::flatten]] inline uint32_t SumPlane(const uint8_t* src, intptr_t stride, int32_t w,
                                          int32_t h) {
  return SumOverRowPairs(w, h, [=]<int N>(Columns<N>, intptr_t x, intptr_t y) {
    return SumBytes(Load<U8, N>(src + y * stride + x));
  });
}

[[gnu::flatten]] inline uint32_t SumSquares(const uint8_t* src, intptr_t stride, int32_t w,
                                            int32_t h) {
  return SumOverRowPairs(w, h, [=]<int N>(Columns<N>, intptr_t x, intptr_t y) {
    const U8 v = Load<U8, N>(src + y * stride + x);
    return SumProducts(v, v);
  });
}

[[gnu::flatten]] inline uint32_t SumPlaneProducts(const uint8_t* a, intptr_t aStride,
                                                  const uint8_t* b, intptr_t bStride, int32_t w,
                                                  int32_t h) {
  return SumOverRowPairs(w, h, [=]<int N>(Columns<N>, intptr_t x, intptr_t y) {
    return SumProducts(Load<U8, N>(a + y * aStride + x), Load<U8, N>(b + y * bStride + x));
  });
}

[[gnu::flatten]] inline uint32_t AbsDeviation(uint16_t* dst, intptr_t dstStride, const uint8_t* src,
                                              intptr_t srcStride, uint8_t reference, int32_t w,
                                              int32_t h) {
  // With their high bytes clear, 16-bit lanes can go through the byte operations.
  const auto m = U8(Broadcast<U16>(uint16_t{reference}));
  U32 total = {};
  for (int32_t y = 0; y < h; ++y) {
    ForEachStep<kBytes / 2, 2>(w, [=, &total]<int N>(Columns<N>, intptr_t x) {
      const auto v = U8(LoadAs16<N>(src + y * srcStride + x));
      const U8 deviation = KeepFirst<2 * N>(Max(v, m) - Min(v, m));
      Store<2 * N>(dst + y * dstStride + x, deviation);
      total += SumBytes(deviation);
    });
  }
  return Total(total);
}

}  // namespace ns_qim::QIM_ISA
