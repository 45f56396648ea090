#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

template <BlendWeights Weights>
[[gnu::flatten]] void TemporalBlend(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  const auto blend = [=](U16 p, U16 c) {
    return MultiplyHigh(p * Weights.previous + c * Weights.current, Broadcast<U16>(Weights.scale));
  };
  ForEachStep<kBytes, kBytes>(intptr_t{w} * h, [=](auto, intptr_t i) {
    const U8 current = Load(cur + i);
    const U8 clamped =
        Min(Max(current, Broadcast<U8>(kFirstUndecided)), Broadcast<U8>(kLastUndecided));
    const auto undecided = U8(clamped == current);
    // Most of a mask is plainly person or plainly background.
    if (!Any(undecided)) return;
    const Pairs<U16> p = Split(Load(prev + i)), c = Split(current);
    Store(cur + i, Select(undecided, Join(blend(p.even, c.even), blend(p.odd, c.odd)), current));
  });
}

}  // namespace ns_qim::QIM_ISA
