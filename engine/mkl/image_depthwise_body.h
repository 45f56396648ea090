// The body of ImageDepthwise, compiled once per instruction set inside its target region after the
// operations of that set: the includes that it needs come before that (see cpu/simd/target.h),
// MulAdd(a, b, c), a b + c, fused where the set can, for floats and vectors, EvenOdd(a, b), the
// even and the odd lanes of a then b in an order of the set's own, and InOrder(v), which puts the
// lanes of EvenOdd's vectors, or of their sums and products, in order. Each tap is a loop of unit
// stride over a row of results, which the compiler vectorises; a strided window first splits each
// source line into its phases so that every tap reads contiguous floats. The common 3 x 3 window
// that halves, padded by one, has a loop of its own, which splits the source in registers and adds
// up all nine taps there.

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

inline bool IsHalving3x3(const DepthwiseGeometry& g) {
  const auto halves = [](const DepthwiseAxis& axis) {
    return axis.kernel == 3 && axis.stride == 2 && axis.dilation == 1 && axis.padBegin == 1;
  };
  return halves(g.rows) && halves(g.columns);
}

// One tap of result x of a halving 3 x 3 window, on the source or not.
inline float HalvingResult(const float* const (&lines)[3], const float* taps, int64_t in,
                           float bias, int64_t x) {
  float sum = bias;
  for (int64_t ky = 0; ky < 3; ++ky) {
    if (!lines[ky]) continue;
    for (int64_t kx = 0; kx < 3; ++kx) {
      const int64_t column = 2 * x - 1 + kx;
      if (column >= 0 && column < in) sum = MulAdd(taps[ky * 3 + kx], lines[ky][column], sum);
    }
  }
  return sum;
}

// FilterRow for IsHalving3x3. Results x read source columns 2x - 1 to 2x + 1: the odd lanes of the
// pair of vectors from column 2x - 2, then the even and the odd lanes of the pair from 2x.
inline void FilterHalvingRow(const DepthwiseGeometry& g, const float* plane, const float* taps,
                             float bias, int64_t y, float* row) {
  constexpr int64_t kLanes = kBytes / sizeof(float);
  const int64_t in = g.columns.in;
  const float* lines[3];
  for (int64_t ky = 0; ky < 3; ++ky) {
    const int64_t sourceRow = 2 * y - 1 + ky;
    lines[ky] = sourceRow < 0 || sourceRow >= g.rows.in ? nullptr : plane + sourceRow * in;
  }
  F32 weights[9];
  for (int64_t t = 0; t < 9; ++t) weights[t] = F32{} + taps[t];
  const F32 low = F32{} + g.low;
  const F32 high = F32{} + g.high;
  const auto load = [](const float* from) {
    F32 v;
    std::memcpy(&v, from, sizeof v);
    return v;
  };
  const auto results = [&](int64_t x) {
    F32 sum = F32{} + bias;
    for (int64_t ky = 0; ky < 3; ++ky) {
      if (!lines[ky]) continue;
      const float* from = lines[ky] + 2 * x - 2;
      const F32 left = EvenOdd(load(from), load(from + kLanes)).odd;
      const EvenOddLanes middle = EvenOdd(load(from + 2), load(from + 2 + kLanes));
      sum = MulAdd(weights[ky * 3], left, sum);
      sum = MulAdd(weights[ky * 3 + 1], middle.even, sum);
      sum = MulAdd(weights[ky * 3 + 2], middle.odd, sum);
    }
    // Clamping commutes with the order of the lanes.
    sum = sum < low ? low : sum;
    sum = sum > high ? high : sum;
    sum = InOrder(sum);
    std::memcpy(row + x, &sum, sizeof sum);
  };
  // A vector of results from x reads source columns 2x - 2 to 2x + 2 kLanes - 1, which must lie on
  // the source: from result 1 on, as long as they do.
  const int64_t out = g.columns.out;
  const auto fits = [&](int64_t x) {
    return x >= 1 && x + kLanes <= out && 2 * (x + kLanes) <= in;
  };
  int64_t x = 1;
  for (; fits(x); x += kLanes) results(x);
  // The last results, as a vector that overlaps the ones before it, where that fits: a scalar
  // result costs as much as a vector.
  if (x < out && x > 1 && fits(out - kLanes)) {
    results(out - kLanes);
    x = out;
  }
  const auto clamped = [&](float value) { return std::min(std::max(value, g.low), g.high); };
  row[0] = clamped(HalvingResult(lines, taps, in, bias, 0));
  for (; x < out; ++x) row[x] = clamped(HalvingResult(lines, taps, in, bias, x));
}

inline void DepthwiseBody(const DepthwiseGeometry& g, const DepthwiseOperands& operands) {
  constexpr int64_t kBlock = kImageDepthwiseBlock;
  const int64_t width = g.columns.out;
  const int64_t taps = g.rows.kernel * g.columns.kernel;
  const int64_t plane = g.rows.in * g.columns.in;
  float* rows = operands.scratch;
  float* phases = rows + kBlock * width;
  std::fill_n(rows + g.channels * width, (kBlock - g.channels) * width, 0.0F);
  const bool halving = IsHalving3x3(g);
  const auto filter = [&](const float* plane, const float* taps, float bias, int64_t y,
                          float* row) {
    if (halving) {
      FilterHalvingRow(g, plane, taps, bias, y, row);
    } else {
      FilterRow(g, operands.columnTaps, plane, taps, bias, y, phases, row);
    }
  };
  for (int64_t n = 0; n < g.batch; ++n) {
    for (int64_t y = 0; y < g.rows.out; ++y) {
      if (g.planar) {
        for (int64_t c = 0; c < g.channels; ++c) {
          filter(operands.source + (n * g.channels + c) * plane, operands.weights + c * taps,
                 operands.bias ? operands.bias[c] : 0.0F, y,
                 operands.result + ((n * g.channels + c) * g.rows.out + y) * width);
        }
        continue;
      }
      for (int64_t c = 0; c < g.channels; ++c) {
        filter(operands.source + (n * g.channels + c) * plane, operands.weights + c * taps,
               operands.bias ? operands.bias[c] : 0.0F, y, rows + c * width);
      }
      float* line = operands.result + (n * g.rows.out + y) * width * kBlock;
      for (int64_t x = 0; x < width; ++x) {
        for (int64_t c = 0; c < kBlock; ++c) line[x * kBlock + c] = rows[c * width + x];
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
