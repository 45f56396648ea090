// The recurrence of a GRU whose reset gate scales the candidate's recurrent product (linear before
// reset), with AVX2: each step is one pass over the recurrent weights of all three gates, packed so
// that the pass reads them in order, and the gates of a block of units are computed as soon as its
// products are. The input's share of every step is computed before, as one matrix product.
//
// A layer of 256 units holds 768 KB of recurrent weights, more than the second-level cache of
// 512 KB: walked in the same order every step, each step would find few of them there, since
// the cache keeps those read last and the walk needs those read first. Every other step walks the
// blocks backwards, so that it starts with those that the step before read last, which the cache
// still holds. The order of the blocks does not change any result.
#pragma once

#include <cstdint>

namespace ns_qim::runtime {

// Whether this processor runs the recurrence (AVX2 and FMA).
bool HasOwnGatedRecurrence();

// Units of a block: one vector of each gate.
inline constexpr int64_t kGatedBlockUnits = 8;

// Floats of the packed recurrent weights of one direction of `hidden` units and `gates` gates.
int64_t PackedRecurrenceFloats(int64_t gates, int64_t hidden);

// R of one direction, (gates x hidden, hidden) row-major, packed as the recurrence reads it: by
// blocks of units, and within a block by column, the block's eight weights of each gate in the
// order of R (a GRU's update, reset and candidate; an LSTM's input, output, forget and cell).
// Units past `hidden` are zeros.
void PackRecurrence(const float* r, int64_t gates, int64_t hidden, float* packed);

// One direction of a GRU or LSTM layer over a whole sequence. Rows are `hidden` floats apart
// within a step.
struct GatedSequence {
  int64_t steps = 0, batch = 0, hidden = 0;
  bool reverse = false;
  // Step t, entry b: the input's share of each gate, `hidden` floats each in the order of R, at
  // t * batch + b rows of `projectedStride` floats, with both biases of each gate but a GRU
  // candidate's recurrent one.
  const float* projected = nullptr;
  int64_t projectedStride = 0;
  const float* packed = nullptr;   // From PackRecurrence.
  const float* initial = nullptr;  // The state before the first step, (batch, hidden).
  float* states = nullptr;         // The state after step t at t * stateStride.
  int64_t stateStride = 0;
  // Of a GRU: the candidate's recurrent bias, a multiple of 8 floats.
  const float* candidateBias = nullptr;
  // Of an LSTM: (batch, hidden), the cell before the first step, then after the last.
  float* cell = nullptr;
};

// A GRU: z = s(Pz + Rz h), r = s(Pr + Rr h), n = tanh(Pn + r (Rn h + bn)), h' = (1 - z) n + z h.
void RunGatedSequence(const GatedSequence& sequence);

// An LSTM with the standard activations and neither peepholes nor clipping: i = s(Pi + Ri h),
// o = s(Po + Ro h), f = s(Pf + Rf h), g = tanh(Pc + Rc h), c' = f c + i g, h' = o tanh(c').
void RunLstmSequence(const GatedSequence& sequence);

}  // namespace ns_qim::runtime
