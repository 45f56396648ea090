/*
 * Advances the hidden state of one batch entry by one time step, in place, for the three recurrent
 * cells. The caller supplies the recurrent products in gates, which the updates also use as
 * working space, so they must be computed afresh for each step. A GRU step is split in two,
 * because the candidate's product may need the reset state that GruGates writes; GruCandidate then
 * finishes it from the same gates.
 */
#include "runtime/operators/heavy_cells.h"

#include <algorithm>

namespace ns_qim::runtime {

void StepRnn(const CellFunctions& cell, const float* projected, float* gates, float* h) {
  for (int64_t j = 0; j < cell.hidden; ++j) h[j] = gates[j] + projected[j];
  Activate(cell.f[0], cell.clip, h, cell.hidden);
}

void StepLstm(const CellFunctions& cell, bool inputForget, const float* peephole,
              const float* projected, float* gates, float* c, float* h, float* spare) {
  const int64_t hidden = cell.hidden;
  float* in = gates;
  float* out = gates + hidden;
  float* forget = gates + 2 * hidden;
  float* candidate = gates + 3 * hidden;
  for (int64_t j = 0; j < 4 * hidden; ++j) gates[j] += projected[j];
  // These two gates look at the previous cell state, so this must come before c is overwritten.
  if (peephole) {
    for (int64_t j = 0; j < hidden; ++j) {
      in[j] += peephole[j] * c[j];
      forget[j] += peephole[2 * hidden + j] * c[j];
    }
  }
  Activate(cell.f[0], cell.clip, in, hidden);
  // With coupled gates, the forget gate's own sum is discarded: an input gate of 0.3 keeps 0.7 of
  // the old cell.
  if (inputForget) {
    for (int64_t j = 0; j < hidden; ++j) forget[j] = 1 - in[j];
  } else {
    Activate(cell.f[0], cell.clip, forget, hidden);
  }
  Activate(cell.f[1], cell.clip, candidate, hidden);
  for (int64_t j = 0; j < hidden; ++j) c[j] = forget[j] * c[j] + in[j] * candidate[j];
  // The output gate looks at the new cell state.
  if (peephole) {
    for (int64_t j = 0; j < hidden; ++j) out[j] += peephole[hidden + j] * c[j];
  }
  Activate(cell.f[0], cell.clip, out, hidden);
  // Activate works in place, so it gets a copy; c must reach the next step unactivated.
  std::copy_n(c, hidden, spare);
  Activate(cell.f[2], cell.clip, spare, hidden);
  for (int64_t j = 0; j < hidden; ++j) h[j] = out[j] * spare[j];
}

void GruGates(const CellFunctions& cell, const float* projected, float* gates, const float* h,
              float* reset) {
  const int64_t hidden = cell.hidden;
  for (int64_t j = 0; j < 2 * hidden; ++j) gates[j] += projected[j];
  // Stops before the third row, which belongs to the candidate.
  Activate(cell.f[0], cell.clip, gates, 2 * hidden);
  for (int64_t j = 0; j < hidden; ++j) reset[j] = gates[hidden + j] * h[j];
}

void GruCandidate(const CellFunctions& cell, bool resetAfter, const float* resetBias,
                  const float* projected, const float* gates, const float* product, float* h,
                  float* spare) {
  const int64_t hidden = cell.hidden;
  const float* update = gates;
  const float* reset = gates + hidden;
  const float* share = projected + 2 * hidden;
  for (int64_t j = 0; j < hidden; ++j) {
    const float bias = resetBias ? resetBias[j] : 0.0f;
    spare[j] = resetAfter ? share[j] + reset[j] * (product[j] + bias) : share[j] + product[j];
  }
  Activate(cell.f[1], cell.clip, spare, hidden);
  // The old state is blended in last: update 0.75, old 2 and candidate -2 give 0.25 * -2 + 0.75 *
  // 2 = 1.
  for (int64_t j = 0; j < hidden; ++j) h[j] = (1 - update[j]) * spare[j] + update[j] * h[j];
}

}  // namespace ns_qim::runtime
