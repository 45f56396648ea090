// The body of BlockedDepthwise, compiled once per instruction set inside its target region after
// the operations of that set: the includes that it needs come before that (see
// cpu/simd/target.h), and MulAdd(a, b, c), a b + c, fused where the set can. Each result is a block
// of channels, one or two vectors, that the nine taps add up in registers.

namespace ns_qim::QIM_ISA {

constexpr int64_t kTaps = 3;
constexpr int64_t kVectors = kDepthwiseBlock * sizeof(float) / kBytes;  // Per block.
// Results computed side by side: their sums and the nine taps fill the registers.
constexpr int64_t kShared = 4 / kVectors;

struct BlockVectors {
  F32 v[kVectors];
};

inline BlockVectors LoadBlock(const float* from) {
  BlockVectors block;
  std::memcpy(block.v, from, sizeof block.v);
  return block;
}

// With the block of `addend` at the same place added after the clamp, where there is one.
inline void StoreClamped(BlockVectors sum, F32 low, F32 high, const float* addend, float* to) {
  for (int64_t i = 0; i < kVectors; ++i) {
    sum.v[i] = sum.v[i] < low ? low : sum.v[i];
    sum.v[i] = sum.v[i] > high ? high : sum.v[i];
  }
  if (addend) {
    const BlockVectors term = LoadBlock(addend);
    for (int64_t i = 0; i < kVectors; ++i) sum.v[i] += term.v[i];
  }
  std::memcpy(to, sum.v, sizeof sum.v);
}

struct BlockWeights {
  BlockVectors taps[kTaps][kTaps];
  BlockVectors bias;
  F32 low;
  F32 high;
};

// One result from the three source rows `lines`, whose first tap starts at `start` floats, the
// next `step` floats further, and whose taps `kx` in [first, last) lie on the source.
inline void Result(const BlockWeights& w, const float* const (&lines)[kTaps], int64_t start,
                   int64_t step, int64_t first, int64_t last, const float* addend, float* to) {
  BlockVectors sum = w.bias;
  for (int64_t ky = 0; ky < kTaps; ++ky) {
    for (int64_t kx = first; kx < last; ++kx) {
      const BlockVectors from = LoadBlock(lines[ky] + start + kx * step);
      for (int64_t i = 0; i < kVectors; ++i)
        sum.v[i] = MulAdd(w.taps[ky][kx].v[i], from.v[i], sum.v[i]);
    }
  }
  StoreClamped(sum, w.low, w.high, addend, to);
}

// The same for a result whose taps all lie on the source, with the loops fixed for the compiler to
// unroll.
inline void InnerResult(const BlockWeights& w, const float* const (&lines)[kTaps], int64_t start,
                        int64_t step, const float* addend, float* to) {
  BlockVectors sum = w.bias;
  for (int64_t ky = 0; ky < kTaps; ++ky) {
    for (int64_t kx = 0; kx < kTaps; ++kx) {
      const BlockVectors from = LoadBlock(lines[ky] + start + kx * step);
      for (int64_t i = 0; i < kVectors; ++i)
        sum.v[i] = MulAdd(w.taps[ky][kx].v[i], from.v[i], sum.v[i]);
    }
  }
  StoreClamped(sum, w.low, w.high, addend, to);
}

// kCount results side by side of an undilated window of stride 1, whose taps all lie on the
// source. The results share their source blocks: each block is loaded once and meets every tap
// that reads it, so that a row of kCount results takes kCount + 2 loads rather than 3 kCount. At
// stride 2 the loads save less than the longer code costs.
template <int64_t kCount>
inline void SharedResults(const BlockWeights& w, const float* const (&lines)[kTaps], int64_t start,
                          const float* addend, float* to) {
  constexpr int64_t kBlock = kDepthwiseBlock;
  BlockVectors sums[kCount];
  for (int64_t r = 0; r < kCount; ++r) sums[r] = w.bias;
  for (int64_t ky = 0; ky < kTaps; ++ky) {
    for (int64_t t = 0; t < kCount + kTaps - 1; ++t) {
      const BlockVectors from = LoadBlock(lines[ky] + start + t * kBlock);
      // Source block t meets tap kx of result t - kx.
      for (int64_t kx = 0; kx < kTaps; ++kx) {
        const int64_t r = t - kx;
        if (r < 0 || r >= kCount) continue;
        for (int64_t i = 0; i < kVectors; ++i)
          sums[r].v[i] = MulAdd(w.taps[ky][kx].v[i], from.v[i], sums[r].v[i]);
      }
    }
  }
  for (int64_t r = 0; r < kCount; ++r) {
    StoreClamped(sums[r], w.low, w.high, addend ? addend + r * kBlock : nullptr, to + r * kBlock);
  }
}

// kDilation 0 reads the dilation from the geometry; the undilated window keeps its offsets
// constant, which the compiler folds into the loads. Without kSummed the addend is not read, and
// the loop has no test for it.
template <int64_t kStride, int64_t kDilation, bool kSummed>
inline void BlockedDepthwiseRows(const BlockedDepthwiseGeometry& g,
                                 const BlockedDepthwiseOperands& operands) {
  constexpr int64_t kBlock = kDepthwiseBlock;
  const int64_t d = kDilation > 0 ? kDilation : g.dilation;
  const int64_t step = d * kBlock;
  // The columns [innerFirst, innerLast) have all three taps on the source.
  const int64_t innerFirst = std::min(g.outColumns, (d + kStride - 1) / kStride);
  const int64_t innerLast = std::min(g.outColumns, (g.inColumns - 1 - d) / kStride + 1);
  BlockWeights w;
  w.low = F32{} + g.low;
  w.high = F32{} + g.high;
  for (int64_t plane = 0; plane < g.planes; ++plane) {
    const int64_t block = plane % g.blocks;
    for (int64_t t = 0; t < kTaps * kTaps; ++t) {
      w.taps[t / kTaps][t % kTaps] =
          LoadBlock(operands.weights + (block * kTaps * kTaps + t) * kBlock);
    }
    w.bias = LoadBlock(operands.bias + block * kBlock);
    const float* source = operands.source + plane * g.inRows * g.inColumns * kBlock;
    float* result = operands.result + plane * g.outRows * g.outColumns * kBlock;
    for (int64_t y = 0; y < g.outRows; ++y) {
      const float* lines[kTaps];
      for (int64_t ky = 0; ky < kTaps; ++ky) {
        const int64_t row = y * kStride + (ky - 1) * d;
        lines[ky] =
            row < 0 || row >= g.inRows ? operands.zeros : source + row * g.inColumns * kBlock;
      }
      float* line = result + y * g.outColumns * kBlock;
      const float* terms = kSummed ? operands.addend + (line - operands.result) : nullptr;
      const auto termsAt = [terms](int64_t x) { return kSummed ? terms + x * kBlock : nullptr; };
      const auto edge = [&](int64_t x) {
        const int64_t column = x * kStride - d;
        const int64_t first = column < 0 ? (-column + d - 1) / d : 0;
        const int64_t last = column >= g.inColumns
                                 ? 0
                                 : std::min<int64_t>(kTaps, (g.inColumns - 1 - column) / d + 1);
        Result(w, lines, column * kBlock, step, first, last, termsAt(x), line + x * kBlock);
      };
      for (int64_t x = 0; x < innerFirst; ++x) edge(x);
      int64_t x = innerFirst;
      if constexpr (kDilation == 1 && kStride == 1) {
        for (; x + kShared <= innerLast; x += kShared) {
          SharedResults<kShared>(w, lines, (x - 1) * kBlock, termsAt(x), line + x * kBlock);
        }
      }
      for (; x < innerLast; ++x) {
        InnerResult(w, lines, (x * kStride - d) * kBlock, step, termsAt(x), line + x * kBlock);
      }
      for (x = std::max(innerFirst, innerLast); x < g.outColumns; ++x) edge(x);
    }
  }
}

template <int64_t kStride, int64_t kDilation>
inline void BlockedDepthwiseRowsOf(const BlockedDepthwiseGeometry& g,
                                   const BlockedDepthwiseOperands& operands) {
  if (operands.addend) {
    BlockedDepthwiseRows<kStride, kDilation, true>(g, operands);
  } else {
    BlockedDepthwiseRows<kStride, kDilation, false>(g, operands);
  }
}

inline void BlockedDepthwiseBody(const BlockedDepthwiseGeometry& g,
                                 const BlockedDepthwiseOperands& operands) {
  const bool dense = g.dilation == 1;
  if (g.stride == 1) {
    dense ? BlockedDepthwiseRowsOf<1, 1>(g, operands) : BlockedDepthwiseRowsOf<1, 0>(g, operands);
  } else {
    dense ? BlockedDepthwiseRowsOf<2, 1>(g, operands) : BlockedDepthwiseRowsOf<2, 0>(g, operands);
  }
}

}  // namespace ns_qim::QIM_ISA
