// The body of ImageDepthwise, compiled once per instruction set inside its target region: the
// includes that it needs come before that (see cpu/simd/target.h), and MulAdd(a, b, c), a b + c,
// fused where the set can. Each tap is a loop of unit stride over a row of results, which the
// compiler vectorises; a strided window first splits each source line into its phases so that
// every tap reads contiguous floats.

namespace ns_qim::QIM_ISA {

// The pointers do not overlap, which spares the compiler its checks.
inline void AddScaled(const float* __restrict from, float weight, int64_t count,
                      float* __restrict row) {
  for (int64_t x = 0; x < count; ++x) row[x] = MulAdd(weight, from[x], row[x]);
}

// Adds the taps of kernel row `ky` of one channel to `row`, from the source line that they meet.
inline void AddKernelRow(const DepthwiseAxis& columns, const DepthwiseColumnTap* columnTaps,
                         const float* line, const float* taps, float* phases, float* row) {
  const int64_t stride = columns.stride;
  const int64_t length = columns.PhaseLength();
  if (stride == 2) {
    // Halving is the common case, and a constant stride lets the compiler vectorise the split.
    float* even = phases;
    float* odd = phases + length;
    const int64_t pairs = columns.in / 2;
    for (int64_t j = 0; j < pairs; ++j) {
      even[j] = line[2 * j];
      odd[j] = line[2 * j + 1];
    }
    if (columns.in % 2 != 0) even[pairs] = line[2 * pairs];
  } else if (stride > 2) {
    for (int64_t p = 0; p < stride; ++p) {
      float* phase = phases + p * length;
      for (int64_t j = 0; j * stride + p < columns.in; ++j) phase[j] = line[j * stride + p];
    }
  }
  for (int64_t kx = 0; kx < columns.kernel; ++kx) {
    const DepthwiseColumnTap& tap = columnTaps[kx];
    if (tap.first >= tap.last) continue;
    const float* from = (stride > 1 ? phases + tap.phase * length : line) + tap.start + tap.first;
    AddScaled(from, taps[kx], tap.last - tap.first, row + tap.first);
  }
}

inline void FilterRow(const DepthwiseGeometry& g, const DepthwiseColumnTap* columnTaps,
                      const float* plane, const float* taps, float bias, int64_t y, float* phases,
                      float* row) {
  const DepthwiseAxis& columns = g.columns;
  std::fill_n(row, columns.out, bias);
  for (int64_t ky = 0; ky < g.rows.kernel; ++ky) {
    const int64_t sourceRow = y * g.rows.stride + g.rows.Offset(ky);
    if (sourceRow < 0 || sourceRow >= g.rows.in) continue;
    AddKernelRow(columns, columnTaps, plane + sourceRow * columns.in, taps + ky * columns.kernel,
                 phases, row);
  }
  const float low = g.low;
  const float high = g.high;
  for (int64_t x = 0; x < columns.out; ++x) row[x] = std::min(std::max(row[x], low), high);
}

inline void DepthwiseBody(const DepthwiseGeometry& g, const DepthwiseOperands& operands) {
  constexpr int64_t kBlock = kImageDepthwiseBlock;
  const int64_t width = g.columns.out;
  const int64_t taps = g.rows.kernel * g.columns.kernel;
  const int64_t plane = g.rows.in * g.columns.in;
  float* rows = operands.scratch;
  float* phases = rows + kBlock * width;
  std::fill_n(rows + g.channels * width, (kBlock - g.channels) * width, 0.0F);
  for (int64_t n = 0; n < g.batch; ++n) {
    for (int64_t y = 0; y < g.rows.out; ++y) {
      if (g.planar) {
        for (int64_t c = 0; c < g.channels; ++c) {
          FilterRow(g, operands.columnTaps, operands.source + (n * g.channels + c) * plane,
                    operands.weights + c * taps, operands.bias ? operands.bias[c] : 0.0F, y, phases,
                    operands.result + ((n * g.channels + c) * g.rows.out + y) * width);
        }
        continue;
      }
      for (int64_t c = 0; c < g.channels; ++c) {
        FilterRow(g, operands.columnTaps, operands.source + (n * g.channels + c) * plane,
                  operands.weights + c * taps, operands.bias ? operands.bias[c] : 0.0F, y, phases,
                  rows + c * width);
      }
      float* line = operands.result + (n * g.rows.out + y) * width * kBlock;
      for (int64_t x = 0; x < width; ++x) {
        for (int64_t c = 0; c < kBlock; ++c) line[x * kBlock + c] = rows[c * width + x];
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
