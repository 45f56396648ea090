#pragma once

#include "cpu/simd/walks.h"
#include "kernels/simd/window_filters.h"

namespace ns_qim::QIM_ISA {

// Holds two rows of 16 columns in each vector, for which only AVX2 has room, so that two reductions
// cover a band's four rows.
[[gnu::flatten]] inline void BoxFilter3x3By16(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                                              intptr_t srcStride, int32_t w, int32_t h) {
  using Filter = Box<kBoxScale>;
  const auto across = [=](const uint8_t* p) {
    const auto twoRows = [=](const uint8_t* q) { return LoadHalves(q, q + srcStride); };
    return Filter::Across(twoRows(p - 1), twoRows(p), twoRows(p + 1));
  };
  ForEachBandBlock<16>(w, h, [=](intptr_t x, intptr_t y) {
    const Pairs<U16> upper = across(src + (y - 1) * srcStride + x);
    const Pairs<U16> lower = across(src + (y + 1) * srcStride + x);
    const Pairs<U16> inner = {InnerHalves(upper.even, lower.even),
                              InnerHalves(upper.odd, lower.odd)};
    StoreHalves(dst + y * dstStride + x, dst + (y + 1) * dstStride + x,
                Filter::Finish(Filter::Merge(Filter::Merge(upper, inner), lower)));
  });
}

}  // namespace ns_qim::QIM_ISA
