// The body of DepthwiseDeconvolution, compiled once per instruction set inside its target region
// after the operations of that set: the includes that it needs come before that (see
// cpu/simd/target.h). Each result is a block of channels, one or two vectors, that gathers the
// products of the taps that reach it in registers and is written once.
//
// The results of a row fall into `stride` phases, x = phase + stride * i, and so do the rows. The
// taps of one phase are the kernel's columns first + stride * j, and tap j of result i reads
// source column start + i - j.

namespace ns_qim::QIM_ISA {

constexpr int64_t kDeconvolutionVectors = kDeconvolutionBlock * sizeof(float) / kBytes;
// Results computed side by side in the middle of a row.
constexpr int64_t kDeconvolutionGroup = 4 / kDeconvolutionVectors;

struct DeconvolutionBlock {
  F32 v[kDeconvolutionVectors];
};

inline DeconvolutionBlock LoadDeconvolutionBlock(const float* from) {
  DeconvolutionBlock block;
  std::memcpy(block.v, from, sizeof block.v);
  return block;
}

// A row of the kernel and the source row that it reaches from the result row at hand.
struct RowTap {
  const float* weights;  // Of the kernel row, all its columns.
  const float* from;
};

// Where the results of one phase of an axis find their taps; all of it is known before the first
// row, so that the loops divide nothing.
struct AxisPhase {
  int64_t first;       // The kernel's index of the first tap.
  int64_t count;       // Taps.
  int64_t start;       // Tap j of result i reads source start + i - j.
  int64_t results;     // Of the phase.
  int64_t innerFirst;  // Results [innerFirst, innerLast) have every tap on the source.
  int64_t innerLast;
};

inline AxisPhase PhaseOf(const DeconvolutionAxis& axis, int64_t phase) {
  AxisPhase p;
  p.first = (phase + axis.padBegin) % axis.stride;
  p.count = p.first < axis.kernel ? (axis.kernel - p.first - 1) / axis.stride + 1 : 0;
  p.start = (phase + axis.padBegin - p.first) / axis.stride;
  p.results = (axis.out - phase - 1) / axis.stride + 1;
  p.innerFirst = std::clamp<int64_t>(p.count - 1 - p.start, 0, p.results);
  p.innerLast = std::clamp<int64_t>(axis.in - p.start, p.innerFirst, p.results);
  return p;
}

// The bias, plus the addend's block where there is one.
inline DeconvolutionBlock StartOf(const DeconvolutionBlock& bias, const float* term) {
  if (!term) return bias;
  DeconvolutionBlock start = LoadDeconvolutionBlock(term);
  for (int64_t l = 0; l < kDeconvolutionVectors; ++l) start.v[l] += bias.v[l];
  return start;
}

// kCount results of a column phase side by side, from the one whose taps begin at source `column`:
// their sums are independent chains, so that one does not wait on the latency of another's
// additions. kTaps fixes the count of taps on each axis, the rows that reach the results and the
// columns of the phase, for the compiler to unroll; 0 reads them from `givenRows` and `phase`.
// kChecked tests every source column against the row's `width`. The results and their addends lie
// `stride` blocks apart.
template <int64_t kCount, int64_t kTaps, bool kChecked>
inline void PhaseResults(const RowTap* rows, int64_t givenRows, const AxisPhase& phase,
                         int64_t step, int64_t column, int64_t width, const float* terms,
                         const DeconvolutionBlock& bias, int64_t stride, float* to) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  const int64_t rowCount = kTaps > 0 ? kTaps : givenRows;
  const int64_t count = kTaps > 0 ? kTaps : phase.count;
  DeconvolutionBlock sums[kCount];
  for (int64_t k = 0; k < kCount; ++k) {
    sums[k] = StartOf(bias, terms ? terms + k * stride * kBlock : nullptr);
  }
  for (int64_t r = 0; r < rowCount; ++r) {
    const float* weights = rows[r].weights + phase.first * kBlock;
    for (int64_t j = 0; j < count; ++j) {
      const DeconvolutionBlock w = LoadDeconvolutionBlock(weights + j * step);
      for (int64_t k = 0; k < kCount; ++k) {
        const int64_t source = column + k - j;
        if (kChecked && (source < 0 || source >= width)) continue;
        const DeconvolutionBlock x = LoadDeconvolutionBlock(rows[r].from + source * kBlock);
        for (int64_t l = 0; l < kDeconvolutionVectors; ++l) {
          sums[k].v[l] = MultiplyAdd(w.v[l], x.v[l], sums[k].v[l]);
        }
      }
    }
  }
  for (int64_t k = 0; k < kCount; ++k) {
    std::memcpy(to + k * stride * kBlock, sums[k].v, sizeof sums[k].v);
  }
}

// One result row, phase by phase of its columns.
inline void DeconvolutionRow(const DeconvolutionAxis& columns, const AxisPhase* phases,
                             const RowTap* rows, int64_t rowCount, const DeconvolutionBlock& bias,
                             const float* terms, float* line) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  const int64_t stride = columns.stride;
  for (int64_t phase = 0; phase < std::min(stride, columns.out); ++phase) {
    const AxisPhase& p = phases[phase];
    const auto compute = [&]<int64_t kCount, int64_t kTaps, bool kChecked>(int64_t i) {
      const int64_t x = phase + i * stride;
      PhaseResults<kCount, kTaps, kChecked>(rows, rowCount, p, stride * kBlock, p.start + i,
                                            columns.in, terms ? terms + x * kBlock : nullptr, bias,
                                            stride, line + x * kBlock);
    };
    // The whole phase, with kTaps taps on each axis or, for 0, as many as the geometry has.
    const auto all = [&]<int64_t kTaps>() {
      for (int64_t i = 0; i < p.innerFirst; ++i) compute.template operator()<1, kTaps, true>(i);
      int64_t i = p.innerFirst;
      for (; i + kDeconvolutionGroup <= p.innerLast; i += kDeconvolutionGroup) {
        compute.template operator()<kDeconvolutionGroup, kTaps, false>(i);
      }
      for (; i < p.innerLast; ++i) compute.template operator()<1, kTaps, false>(i);
      for (i = p.innerLast; i < p.results; ++i) compute.template operator()<1, kTaps, true>(i);
    };
    // Two taps on each axis: a kernel of twice the stride, the common way to double a map.
    if (p.count == 2 && rowCount == 2) {
      all.template operator()<2>();
    } else {
      all.template operator()<0>();
    }
  }
}

inline void DeconvolutionBody(const DeconvolutionGeometry& g,
                              const DeconvolutionOperands& operands) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  const DeconvolutionAxis& rows = g.rows;
  const DeconvolutionAxis& columns = g.columns;
  AxisPhase rowPhases[kMaxDeconvolutionStride];
  AxisPhase columnPhases[kMaxDeconvolutionStride];
  for (int64_t phase = 0; phase < rows.stride; ++phase) rowPhases[phase] = PhaseOf(rows, phase);
  for (int64_t phase = 0; phase < columns.stride; ++phase) {
    columnPhases[phase] = PhaseOf(columns, phase);
  }
  RowTap taps[kMaxDeconvolutionRows];
  for (int64_t plane = 0; plane < g.batch * g.blocks; ++plane) {
    const int64_t block = plane % g.blocks;
    const float* source = operands.source + plane * rows.in * columns.in * kBlock;
    float* result = operands.result + plane * rows.out * columns.out * kBlock;
    const float* weights = operands.weights + block * rows.kernel * columns.kernel * kBlock;
    const DeconvolutionBlock bias = operands.bias
                                        ? LoadDeconvolutionBlock(operands.bias + block * kBlock)
                                        : DeconvolutionBlock{};
    for (int64_t phase = 0; phase < std::min(rows.stride, rows.out); ++phase) {
      const AxisPhase& p = rowPhases[phase];
      for (int64_t i = 0; i < p.results; ++i) {
        int64_t count = 0;
        for (int64_t j = 0; j < p.count; ++j) {
          const int64_t sourceRow = p.start + i - j;
          if (sourceRow < 0 || sourceRow >= rows.in) continue;
          taps[count++] = {
              .weights = weights + (p.first + j * rows.stride) * columns.kernel * kBlock,
              .from = source + sourceRow * columns.in * kBlock};
        }
        float* line = result + (phase + i * rows.stride) * columns.out * kBlock;
        DeconvolutionRow(columns, columnPhases, taps, count, bias,
                         operands.addend ? operands.addend + (line - operands.result) : nullptr,
                         line);
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
