// The body of LstmStep, compiled once per instruction set inside its target region: the includes
// that it needs come before that (see cpu/simd/target.h). Loops of fixed stride over contiguous
// floats, which the compiler vectorises.

namespace ns_qim::QIM_ISA {

// e^x for x clamped to [-87, 88]: x = n ln 2 + r with |r| <= ln 2 / 2, and e^r by its series to
// the seventh term, whose first neglected term is below 1.3e-7 of the result.
inline float Exponential(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer.
  const float n = (x * 1.44269504f + kRound) - kRound;
  const float r = (x - n * 0.693145751953125f) - n * 1.42860677e-06f;
  float series = 1.0f / 720;
  for (const float term : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f}) {
    series = series * r + term;
  }
  return series * std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
}

inline float Sigmoid(float x) { return 1.0f / (1.0f + Exponential(-x)); }
inline float Tanh(float x) { return 2.0f / (1.0f + Exponential(-2.0f * x)) - 1.0f; }

// gates += value * row, over `count` floats.
inline void AddScaledRow(float value, const float* row, int64_t count, float* gates) {
  for (int64_t j = 0; j < count; ++j) gates[j] += value * row[j];
}

void LstmStepBody(const LstmShape& shape, const LstmOperands& operands) {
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
    const float* layerRows = operands.layerWeights + layer * shape.inputs * gateCount;
    for (int64_t i = 0; i < inputs; ++i) {
      AddScaledRow(input[i], layerRows + i * gateCount, gateCount, gates);
    }
    const float* stateRows = operands.stateWeights + layer * width * gateCount;
    for (int64_t i = 0; i < width; ++i) {
      AddScaledRow(hiddenIn[i], stateRows + i * gateCount, gateCount, gates);
    }

    for (int64_t j = 0; j < 2 * width; ++j) gates[j] = Sigmoid(gates[j]);
    for (int64_t j = 2 * width; j < 3 * width; ++j) gates[j] = Tanh(gates[j]);
    for (int64_t j = 3 * width; j < gateCount; ++j) gates[j] = Sigmoid(gates[j]);
    // Every read of this layer's state is done: the new one may overwrite it.
    float* hiddenOut = operands.stateOut + layer * 2 * width;
    float* cellOut = hiddenOut + width;
    for (int64_t o = 0; o < width; ++o) {
      const float cell = gates[width + o] * cellIn[o] + gates[o] * gates[2 * width + o];
      cellOut[o] = cell;
      gates[o] = cell;
    }
    for (int64_t o = 0; o < width; ++o) {
      const float hidden = gates[3 * width + o] * Tanh(gates[o]);
      hiddenOut[o] = hidden;
      operands.output[o] = hidden;
    }
  }
}

}  // namespace ns_qim::QIM_ISA
