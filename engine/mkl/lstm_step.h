// One step of a stack of small LSTM layers by loops of our own. The library's recurrent primitive
// spends a few microseconds on each call whatever the size, which for layers of a few dozen units
// is several times their arithmetic.
#pragma once

#include <cstdint>

namespace ns_qim {

struct LstmShape {
  int64_t layers = 1;
  int64_t inputs = 1;  // Of the first layer; the others read the hidden state below them.
  int64_t hidden = 1;
};

// Row-major operands: `layerWeights` {layers, inputs, 4, hidden}, `stateWeights` {layers, hidden,
// 4, hidden} and `bias` {layers, 4, hidden}, the gates in the order input, forget, candidate,
// output; the states {layers, 2, hidden}, hidden then cell, read from `stateIn` and written to
// `stateOut`, which may be the same memory; `output` {hidden}, the top layer's hidden state.
// `gates` is scratch for 4 * hidden floats.
struct LstmOperands {
  const float* input;
  const float* layerWeights;
  const float* stateWeights;
  const float* bias;
  const float* stateIn;
  float* stateOut;
  float* output;
  float* gates;
};

using LstmStepFunction = void(const LstmShape& shape, const LstmOperands& operands);

// Layers of at most this many units run through LstmStep.
constexpr int64_t kMaxOwnLstmUnits = 128;

// The processor's best form. Sigmoid and tanh come from an exponential good to a few units in the
// last place of a float.
LstmStepFunction* LstmStep();

}  // namespace ns_qim
