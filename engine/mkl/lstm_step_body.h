// The body of LstmStep, compiled once per instruction set inside its target region: the includes
// that it needs come before that (see cpu/simd/target.h). Loops of fixed stride over contiguous
// floats, which the compiler vectorises, and the activations on the instruction set's vectors.

namespace ns_qim::QIM_ISA {

// The activations work on the vectors of the instruction set's header. Comparisons in a loop over
// scalars would keep the compiler from vectorising it.
constexpr int64_t kLanes = kBytes / sizeof(float);

inline F32 Broadcast(float value) { return F32{} + value; }

// e^x for x clamped to [-87, 88]: x = n ln 2 + r with |r| <= ln 2 / 2, and e^r by its series to
// the seventh term, whose first neglected term is below 1.3e-7 of the result.
inline F32 Exponential(F32 x) {
  x = x < -87.0f ? Broadcast(-87.0f) : x;
  x = x > 88.0f ? Broadcast(88.0f) : x;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer.
  const F32 n = (x * 1.44269504f + kRound) - kRound;
  const F32 r = (x - n * 0.693145751953125f) - n * 1.42860677e-06f;
  F32 series = Broadcast(1.0f / 720);
  for (const float term : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f}) {
    series = series * r + term;
  }
  const S32 exponent = (__builtin_convertvector(n, S32) + 127) << 23;
  return series * __builtin_bit_cast(F32, exponent);
}

inline F32 Sigmoid(F32 x) { return 1.0f / (1.0f + Exponential(-x)); }
inline F32 Tanh(F32 x) { return 2.0f / (1.0f + Exponential(-2.0f * x)) - 1.0f; }

// values[i] = function(values[i]) for `count` floats, a vector at a time; the last few through a
// copy, since the gates need not fill whole vectors.
template <typename Function>
inline void Apply(Function function, float* values, int64_t count) {
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    F32 v;
    std::memcpy(&v, values + i, sizeof v);
    v = function(v);
    std::memcpy(values + i, &v, sizeof v);
  }
  if (i < count) {
    const auto bytes = static_cast<size_t>(count - i) * sizeof(float);
    F32 v{};
    std::memcpy(&v, values + i, bytes);
    v = function(v);
    std::memcpy(values + i, &v, bytes);
  }
}

// Adds to `Width` gates from `first` on each input times its row of weights, then each state
// value times its row. A fixed width keeps the sums in registers across all the rows, where a pass
// per row would load and store every gate each time.
template <int64_t Width>
inline void AddRows(const float* const* rows, const float* const* values, const int64_t* counts,
                    int64_t stride, float* gates) {
  float sums[Width];
  std::copy_n(gates, Width, sums);
  for (int part = 0; part < 2; ++part) {
    const float* row = rows[part];
    for (int64_t i = 0; i < counts[part]; ++i, row += stride) {
      const float value = values[part][i];
      for (int64_t j = 0; j < Width; ++j) sums[j] += value * row[j];
    }
  }
  std::copy_n(sums, Width, gates);
}

// The same for the last few gates, `width` of them.
inline void AddRowsTail(const float* const* rows, const float* const* values, const int64_t* counts,
                        int64_t stride, int64_t width, float* gates) {
  for (int part = 0; part < 2; ++part) {
    const float* row = rows[part];
    for (int64_t i = 0; i < counts[part]; ++i, row += stride) {
      const float value = values[part][i];
      for (int64_t j = 0; j < width; ++j) gates[j] += value * row[j];
    }
  }
}

void LstmStepBody(const LstmShape& shape, const LstmOperands& operands) {
  constexpr int64_t kSums =
      64;  // Eight AVX2 registers: enough chains to cover the latency of an add.
  const int64_t width = shape.hidden;
  const int64_t gateCount = 4 * width;
  float* gates = operands.gates;
  for (int64_t layer = 0; layer < shape.layers; ++layer) {
    const int64_t inputs = layer == 0 ? shape.inputs : width;
    // The layer below has written its hidden state to the output already.
    const float* input = layer == 0 ? operands.input : operands.output;
    const float* hiddenIn = operands.stateIn + layer * 2 * width;
    const float* cellIn = hiddenIn + width;
    std::copy_n(operands.bias + layer * gateCount, gateCount, gates);
    const float* rows[] = {operands.layerWeights + layer * shape.inputs * gateCount,
                           operands.stateWeights + layer * width * gateCount};
    const float* values[] = {input, hiddenIn};
    const int64_t counts[] = {inputs, width};
    int64_t first = 0;
    for (; first + kSums <= gateCount; first += kSums) {
      const float* from[] = {rows[0] + first, rows[1] + first};
      AddRows<kSums>(from, values, counts, gateCount, gates + first);
    }
    if (first < gateCount) {
      const float* from[] = {rows[0] + first, rows[1] + first};
      AddRowsTail(from, values, counts, gateCount, gateCount - first, gates + first);
    }

    const auto sigmoid = [=](F32 v) { return Sigmoid(v); };
    const auto tanh = [=](F32 v) { return Tanh(v); };
    Apply(sigmoid, gates, 2 * width);
    Apply(tanh, gates + 2 * width, width);
    Apply(sigmoid, gates + 3 * width, width);
    // Every read of this layer's state is done: the new one may overwrite it.
    float* hiddenOut = operands.stateOut + layer * 2 * width;
    float* cellOut = hiddenOut + width;
    for (int64_t o = 0; o < width; ++o) {
      const float cell = gates[width + o] * cellIn[o] + gates[o] * gates[2 * width + o];
      cellOut[o] = cell;
      gates[o] = cell;
    }
    Apply(tanh, gates, width);
    for (int64_t o = 0; o < width; ++o) {
      const float hidden = gates[3 * width + o] * gates[o];
      hiddenOut[o] = hidden;
      operands.output[o] = hidden;
    }
  }
}

}  // namespace ns_qim::QIM_ISA
