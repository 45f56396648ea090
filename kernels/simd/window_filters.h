#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

// A window filter reduces each source row horizontally (Across), merges the results of several rows
// (Merge) and turns the outcome into bytes (Finish).

template <U8 (*Pick)(U8, U8)>
struct Extreme {
  static U8 Across(U8 left, U8 centre, U8 right) { return Pick(Pick(left, centre), right); }
  static U8 Merge(U8 a, U8 b) { return Pick(a, b); }
  static U8 Finish(U8 v) { return v; }
};
using Maximum = Extreme<Max>;
using Minimum = Extreme<Min>;

// (sum * Scale) >> 16.
template <uint16_t Scale>
struct Box {
  // The two outer vectors between them hold every byte of the centre one, which need not be loaded.
  static Pairs<U16> Across(U8 left, U8 /*centre*/, U8 right) {
    const Pairs<U16> l = Split(left), r = Split(right);
    const U16 shared = l.odd + r.even;
    return {l.even + shared, shared + r.odd};
  }
  static Pairs<U16> Merge(Pairs<U16> a, Pairs<U16> b) { return {a.even + b.even, a.odd + b.odd}; }
  static U8 Finish(Pairs<U16> sum) {
    const auto scale = Broadcast<U16>(Scale);
    return Join(MultiplyHigh(sum.even, scale), MultiplyHigh(sum.odd, scale));
  }
};

// Writes one block of two rows. across(0) to across(3) reduce the four source rows around them, of
// which the middle two serve both.
template <typename Filter, typename Across>
void FilterTwoRows(uint8_t* dst, intptr_t dstStride, Across across) {
  const auto above = across(0), middle = Filter::Merge(across(1), across(2)), below = across(3);
  Store(dst, Filter::Finish(Filter::Merge(above, middle)));
  Store(dst + dstStride, Filter::Finish(Filter::Merge(middle, below)));
}

// Calls block(x, y) for blocks of Width columns and two rows that cover w x h.
template <int Width, typename Block>
void ForEachBandBlock(int32_t w, int32_t h, Block block) {
  ForEachBlock<2>(h, [=](intptr_t y) { ForEachBlock<Width>(w, [=](intptr_t x) { block(x, y); }); });
}

template <typename Filter>
[[gnu::flatten]] void Filter3x3(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                intptr_t srcStride, int32_t w, int32_t h) {
  ForEachBandBlock<kBytes>(w, h, [=](intptr_t x, intptr_t y) {
    FilterTwoRows<Filter>(dst + y * dstStride + x, dstStride, [=](int row) {
      const uint8_t* p = src + (y + row - 1) * srcStride + x;
      return Filter::Across(Load(p - 1), Load(p), Load(p + 1));
    });
  });
}

[[gnu::flatten]] inline void BoxFilterInPlace(uint8_t* scratch, uint8_t* plane,
                                              intptr_t /*ignored*/, int32_t w, int32_t h) {
  using Filter = Box<65536 / 9 + 1>;
  ForEachBandBlock<kBytes>(w, h, [=](intptr_t x, intptr_t y) {
    FilterTwoRows<Filter>(scratch + y * w + x, w, [=](int row) {
      const uint8_t* p = plane + std::clamp<intptr_t>(y + row - 1, 0, h - 1) * w + x;
      const U8 left = x == 0 ? SlideClamped<-1>(Load(p)) : Load(p - 1);
      const U8 right = x == w - kBytes ? SlideClamped<1>(Load(p)) : Load(p + 1);
      return Filter::Across(left, Load(p), right);
    });
  });
  std::memcpy(plane, scratch, intptr_t{w} * h);
}

// The minimum over 2 * Radius + 1 columns and rows, for a block of 32 x 16 pixels.
template <int Radius>
void ErodeBlock(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride) {
  constexpr int kWidth = 32, kHeight = 16, kWindow = 2 * Radius + 1;
  for (int x = 0; x < kWidth; x += kBytes) {
    U8 rows[kHeight + kWindow - 1];
    for (int y = 0; y < kHeight + kWindow - 1; ++y) {
      const uint8_t* p = src + (y - Radius) * srcStride + x - Radius;
      U8 least = Load(p);
      for (int i = 1; i < kWindow; ++i) least = Min(least, Load(p + i));
      rows[y] = least;
    }
    for (int y = 0; y < kHeight; y += 2) {
      U8 shared = rows[y + 1];
      for (int i = 2; i < kWindow; ++i) shared = Min(shared, rows[y + i]);
      Store(dst + y * dstStride + x, Min(rows[y], shared));
      Store(dst + (y + 1) * dstStride + x, Min(shared, rows[y + kWindow]));
    }
  }
}

}  // namespace ns_qim::QIM_ISA
