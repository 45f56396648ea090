// The body of DepthwiseDeconvolution, compiled once per instruction set inside its target region:
// the includes that it needs come before that (see cpu/simd/target.h). Each tap adds a source row
// to every stride-th result of a row, a block of channels at a time; loops of eight lanes, which
// the compiler vectorises.

namespace ns_qim::QIM_ISA {

// Adds `count` source blocks times the tap's weights to every `step`-th float of `to`. The weights
// are held apart so that the compiler keeps them in one register across the loop.
inline void AddTap(const float* tap, const float* __restrict in, float* __restrict to,
                   int64_t count, int64_t step) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  float weights[kBlock];
  for (int64_t l = 0; l < kBlock; ++l) weights[l] = tap[l];
  for (int64_t i = 0; i < count; ++i) {
    for (int64_t l = 0; l < kBlock; ++l) to[i * step + l] += weights[l] * in[i * kBlock + l];
  }
}

// The bias, plus the addend where there is one, in `width` blocks of `line`.
inline void StartRow(const float* __restrict terms, const float* bias, float* __restrict line,
                     int64_t width) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  float values[kBlock];
  for (int64_t l = 0; l < kBlock; ++l) values[l] = bias[l];
  if (!terms) {
    for (int64_t x = 0; x < width; ++x) {
      for (int64_t l = 0; l < kBlock; ++l) line[x * kBlock + l] = values[l];
    }
    return;
  }
  for (int64_t x = 0; x < width; ++x) {
    for (int64_t l = 0; l < kBlock; ++l) line[x * kBlock + l] = terms[x * kBlock + l] + values[l];
  }
}

inline void DeconvolutionBody(const DeconvolutionGeometry& g,
                              const DeconvolutionOperands& operands) {
  constexpr int64_t kBlock = kDeconvolutionBlock;
  const DeconvolutionAxis& rows = g.rows;
  const DeconvolutionAxis& columns = g.columns;
  const float zeros[kBlock] = {};
  for (int64_t plane = 0; plane < g.batch * g.blocks; ++plane) {
    const int64_t block = plane % g.blocks;
    const float* source = operands.source + plane * rows.in * columns.in * kBlock;
    float* result = operands.result + plane * rows.out * columns.out * kBlock;
    const float* weights = operands.weights + block * rows.kernel * columns.kernel * kBlock;
    const float* bias = operands.bias ? operands.bias + block * kBlock : zeros;
    for (int64_t y = 0; y < rows.out; ++y) {
      float* line = result + y * columns.out * kBlock;
      StartRow(operands.addend ? operands.addend + (line - operands.result) : nullptr, bias, line,
               columns.out);
      for (int64_t ky = 0; ky < rows.kernel; ++ky) {
        const int64_t sourceRow = rows.SourceOf(y, ky);
        if (sourceRow < 0) continue;
        const float* from = source + sourceRow * columns.in * kBlock;
        for (int64_t kx = 0; kx < columns.kernel; ++kx) {
          const float* tap = weights + (ky * columns.kernel + kx) * kBlock;
          const int64_t first = columns.First(kx);
          const int64_t count = columns.Last(kx) - first;
          AddTap(tap, from + first * kBlock,
                 line + (first * columns.stride + kx - columns.padBegin) * kBlock, count,
                 columns.stride * kBlock);
        }
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
