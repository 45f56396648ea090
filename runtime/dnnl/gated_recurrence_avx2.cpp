#include <algorithm>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/gated_recurrence.h"

namespace ns_qim::runtime {

namespace {

int64_t Blocks(int64_t hidden) { return (hidden + kGatedBlockUnits - 1) / kGatedBlockUnits; }

}  // namespace

bool HasOwnGatedRecurrence() {
  return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma);
}

int64_t PackedRecurrenceFloats(int64_t gates, int64_t hidden) {
  return Blocks(hidden) * kGatedBlockUnits * gates * hidden;
}

void PackRecurrence(const float* r, int64_t gates, int64_t hidden, float* packed) {
  const int64_t blocks = Blocks(hidden);
  for (int64_t block = 0; block < blocks; ++block) {
    float* into = packed + block * kGatedBlockUnits * gates * hidden;
    for (int64_t column = 0; column < hidden; ++column) {
      for (int64_t gate = 0; gate < gates; ++gate) {
        for (int64_t lane = 0; lane < kGatedBlockUnits; ++lane) {
          const int64_t unit = block * kGatedBlockUnits + lane;
          *into++ = unit < hidden ? r[(gate * hidden + unit) * hidden + column] : 0.0f;
        }
      }
    }
  }
}

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/lanes_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

#include "runtime/dnnl/exp_avx2.h"

inline V Sigmoid(V x) {
  const V one = _mm256_set1_ps(1.0f);
  const V e = Exp(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return KeepNaN(x, _mm256_div_ps(one, _mm256_add_ps(one, e)));
}

// tanh(x) = 2 s(2x) - 1: near 0 the difference loses the relative precision of s, but not more
// than 1e-7 of absolute.
inline V Tanh(V x) {
  const V one = _mm256_set1_ps(1.0f);
  const V e = Exp(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f)));
  const V s = _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(one, e));
  return KeepNaN(x, _mm256_sub_ps(s, one));
}

// The block's recurrent products with `state`, a vector of each of G gates: two sets of sums over
// alternate columns, so that each multiply-add waits for one of 2 G - 1 others rather than of
// G - 1.
template <int G>
struct Sums {
  V gate[G];
};

template <int G>
inline Sums<G> Multiply(const float* weights, const float* state, int64_t hidden) {
  constexpr int64_t kColumn = kGatedBlockUnits * G;
  V even[G], odd[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) even[g] = odd[g] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 2 <= hidden; k += 2) {
    const float* w = weights + k * kColumn;
    const V h0 = _mm256_broadcast_ss(state + k);
    const V h1 = _mm256_broadcast_ss(state + k + 1);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) even[g] = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8 * g), h0, even[g]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      odd[g] = _mm256_fmadd_ps(_mm256_loadu_ps(w + kColumn + 8 * g), h1, odd[g]);
    }
  }
  if (k < hidden) {
    const float* w = weights + k * kColumn;
    const V h0 = _mm256_broadcast_ss(state + k);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) even[g] = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8 * g), h0, even[g]);
  }
  Sums<G> sums;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) sums.gate[g] = _mm256_add_ps(even[g], odd[g]);
  return sums;
}

// Loads and stores of the `count` units of a block, of which a partial block has fewer than
// eight, through a mask.
struct BlockLanes {
  explicit BlockLanes(int64_t count) : whole(count == kGatedBlockUnits), mask(FirstLanes(count)) {}
  V Load(const float* from) const {
    return whole ? _mm256_loadu_ps(from) : _mm256_maskload_ps(from, mask);
  }
  void Store(float* to, V value) const {
    if (whole) {
      _mm256_storeu_ps(to, value);
    } else {
      _mm256_maskstore_ps(to, mask, value);
    }
  }
  bool whole;
  __m256i mask;
};

// The new state of one block of one entry.
inline void Update(const Sums<3>& products, const float* projected, const float* bias,
                   const float* previous, float* next, int64_t hidden, const BlockLanes& lanes) {
  const V z = Sigmoid(_mm256_add_ps(lanes.Load(projected), products.gate[0]));
  const V r = Sigmoid(_mm256_add_ps(lanes.Load(projected + hidden), products.gate[1]));
  const V candidate = _mm256_add_ps(products.gate[2], _mm256_loadu_ps(bias));
  const V n = Tanh(_mm256_fmadd_ps(r, candidate, lanes.Load(projected + 2 * hidden)));
  lanes.Store(next, _mm256_fmadd_ps(z, _mm256_sub_ps(lanes.Load(previous), n), n));
}

// The new state and cell of one block of one LSTM entry; the cell is updated in place.
inline void UpdateLstm(const Sums<4>& products, const float* projected, float* cell, float* next,
                       int64_t hidden, const BlockLanes& lanes) {
  const V i = Sigmoid(_mm256_add_ps(lanes.Load(projected), products.gate[0]));
  const V o = Sigmoid(_mm256_add_ps(lanes.Load(projected + hidden), products.gate[1]));
  const V f = Sigmoid(_mm256_add_ps(lanes.Load(projected + 2 * hidden), products.gate[2]));
  const V g = Tanh(_mm256_add_ps(lanes.Load(projected + 3 * hidden), products.gate[3]));
  const V c = _mm256_fmadd_ps(f, lanes.Load(cell), _mm256_mul_ps(i, g));
  lanes.Store(cell, c);
  lanes.Store(next, _mm256_mul_ps(o, Tanh(c)));
}

// One direction of a layer of G gates, a GRU's three or an LSTM's four.
template <int G>
void RunSequence(const GatedSequence& s) {
  const int64_t blocks = Blocks(s.hidden);
  const int64_t blockFloats = kGatedBlockUnits * G * s.hidden;
  for (int64_t i = 0; i < s.steps; ++i) {
    const int64_t t = s.reverse ? s.steps - 1 - i : i;
    const float* previous =
        i == 0 ? s.initial : s.states + (s.reverse ? t + 1 : t - 1) * s.stateStride;
    float* next = s.states + t * s.stateStride;
    const bool backwards = i % 2 == 1;
    for (int64_t n = 0; n < blocks; ++n) {
      const int64_t at = backwards ? blocks - 1 - n : n;
      const int64_t first = at * kGatedBlockUnits;
      const BlockLanes lanes(std::min(kGatedBlockUnits, s.hidden - first));
      const float* weights = s.packed + at * blockFloats;
      for (int64_t b = 0; b < s.batch; ++b) {
        const float* state = previous + b * s.hidden;
        const float* projected = s.projected + (t * s.batch + b) * s.projectedStride + first;
        float* into = next + b * s.hidden + first;
        if constexpr (G == 4) {
          UpdateLstm(Multiply<4>(weights, state, s.hidden), projected,
                     s.cell + b * s.hidden + first, into, s.hidden, lanes);
        } else {
          Update(Multiply<3>(weights, state, s.hidden), projected, s.candidateBias + first,
                 state + first, into, s.hidden, lanes);
        }
      }
    }
  }
}

}  // namespace

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunGatedSequence(const GatedSequence& sequence) { avx2::RunSequence<3>(sequence); }

void RunLstmSequence(const GatedSequence& sequence) { avx2::RunSequence<4>(sequence); }

}  // namespace ns_qim::runtime
