// One batch entry's update in one step of an LSTM, GRU or RNN layer.
//
// `gates` holds the step's product of the hidden state with the recurrent weights, one row of
// the gates; each update adds `projected`, the input's share with the biases, and applies the
// cell's activation functions, each to inputs first bounded by `clip` when that is positive.
#pragma once

#include <cstdint>

#include "runtime/operators/heavy_activation.h"

namespace ns_qim::runtime {

struct CellFunctions {
  const Activation* f;  // The direction's functions, in the order the cell names them.
  float clip;
  int64_t hidden;
};

void StepRnn(const CellFunctions& cell, const float* projected, float* gates, float* h);

// Gates in the order input, output, forget, cell; peepholes in the order input, output, forget.
// `spare` holds `hidden` floats.
void StepLstm(const CellFunctions& cell, bool inputForget, const float* peephole,
              const float* projected, float* gates, float* c, float* h, float* spare);

// The first half of a GRU step, with gates in the order update, reset, candidate: it activates
// the update and reset gates and writes the reset hidden state, which the candidate's product
// takes when the reset comes before it.
void GruGates(const CellFunctions& cell, const float* projected, float* gates, const float* h,
              float* reset);

// The second half: `product` is the candidate's recurrent product, taken of the hidden state
// when the reset applies after it (with the candidate's recurrent bias, which may be null), of
// the reset state otherwise. `spare` holds `hidden` floats.
void GruCandidate(const CellFunctions& cell, bool resetAfter, const float* resetBias,
                  const float* projected, const float* gates, const float* product, float* h,
                  float* spare);

}  // namespace ns_qim::runtime
