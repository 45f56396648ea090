#pragma once

// The ways to cover a row with vectors without touching anything beyond it. The bodies that use
// them are marked flatten: a call for each block, or a total kept in memory, would cost more than
// the work itself.

namespace ns_qim::QIM_ISA {

// Calls block(x) for blocks of Size that cover 0 to count - 1, where count >= Size. The last block
// ends at count and may overlap the one before it, so doing a position twice must be harmless.
template <int Size, typename Block>
void ForEachBlock(intptr_t count, Block block) {
  const intptr_t last = count - Size;
  for (intptr_t x = 0; x < last; x += Size) block(x);
  block(last);
}

// Replaces each block of a row of at least kBytes bytes by transform(x). The two blocks that may
// overlap are both computed before either is stored, so every byte changes once, and the bytes they
// share get the result of the first.
template <typename Transform>
void RewriteRow(uint8_t* row, intptr_t width, Transform transform) {
  const intptr_t last = width - kBytes;
  intptr_t x = 0;
#pragma GCC unroll 4
  for (; x + kBytes < last; x += kBytes) Store(row + x, transform(x));
  const U8 penultimate = transform(x);
  Store(row + last, transform(last));
  Store(row + x, penultimate);
}

// The width of a step, usable as a template argument.
template <int N>
using Columns = std::integral_constant<int, N>;

template <int Size, int Narrowest, typename Step>
void FinishRow(intptr_t x, intptr_t width, Step& step) {
  if constexpr (Size >= Narrowest) {
    if (width - x >= Size) {
      step(Columns<Size>(), x);
      x += Size;
    }
    FinishRow<Size / 2, Narrowest>(x, width, step);
  }
}

// Calls step(Columns<N>(), x) for steps of Widest columns and then for at most one step of each
// half of that, down to Narrowest, of which the width is a multiple. Nothing is visited twice.
template <int Widest, int Narrowest, typename Step>
void ForEachStep(intptr_t width, Step step) {
  intptr_t x = 0;
#pragma GCC unroll 2
  for (; x + Widest <= width; x += Widest) step(Columns<Widest>(), x);
  FinishRow<Widest / 2, Narrowest>(x, width, step);
}

}  // namespace ns_qim::QIM_ISA
