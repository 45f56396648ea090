#include <algorithm>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/gated_recurrence.h"

namespace ns_qim::runtime {

namespace {

constexpr int64_t kGates = 3;

int64_t Blocks(int64_t hidden) { return (hidden + kGatedBlockUnits - 1) / kGatedBlockUnits; }

}  // namespace

bool HasOwnGatedRecurrence() {
  return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma);
}

int64_t PackedRecurrenceFloats(int64_t hidden) {
  return Blocks(hidden) * kGatedBlockUnits * kGates * hidden;
}

void PackRecurrence(const float* r, int64_t hidden, float* packed) {
  const int64_t blocks = Blocks(hidden);
  for (int64_t block = 0; block < blocks; ++block) {
    float* into = packed + block * kGatedBlockUnits * kGates * hidden;
    for (int64_t column = 0; column < hidden; ++column) {
      for (int64_t gate = 0; gate < kGates; ++gate) {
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

struct Products {
  V update, reset, candidate;
};

// The block's recurrent products with `state`: two sets of sums over alternate columns, so that
// each multiply-add waits for one of six others rather than of three.
inline Products Multiply(const float* weights, const float* state, int64_t hidden) {
  constexpr int64_t kColumn = kGatedBlockUnits * 3;
  V z0 = _mm256_setzero_ps(), r0 = z0, n0 = z0, z1 = z0, r1 = z0, n1 = z0;
  int64_t k = 0;
  for (; k + 2 <= hidden; k += 2) {
    const float* w = weights + k * kColumn;
    const V h0 = _mm256_broadcast_ss(state + k);
    const V h1 = _mm256_broadcast_ss(state + k + 1);
    z0 = _mm256_fmadd_ps(_mm256_loadu_ps(w), h0, z0);
    r0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8), h0, r0);
    n0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 16), h0, n0);
    z1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 24), h1, z1);
    r1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 32), h1, r1);
    n1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 40), h1, n1);
  }
  if (k < hidden) {
    const float* w = weights + k * kColumn;
    const V h0 = _mm256_broadcast_ss(state + k);
    z0 = _mm256_fmadd_ps(_mm256_loadu_ps(w), h0, z0);
    r0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8), h0, r0);
    n0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 16), h0, n0);
  }
  return {_mm256_add_ps(z0, z1), _mm256_add_ps(r0, r1), _mm256_add_ps(n0, n1)};
}

// The new state of one block of one entry; `count` units, of which a partial block has fewer
// than eight, read and written through a mask.
inline void Update(const Products& products, const float* projected, const float* bias,
                   const float* previous, float* next, int64_t hidden, int64_t count) {
  const bool whole = count == kGatedBlockUnits;
  const __m256i mask = FirstLanes(count);
  const auto load = [=](const float* from) {
    return whole ? _mm256_loadu_ps(from) : _mm256_maskload_ps(from, mask);
  };
  const V z = Sigmoid(_mm256_add_ps(load(projected), products.update));
  const V r = Sigmoid(_mm256_add_ps(load(projected + hidden), products.reset));
  const V candidate = _mm256_add_ps(products.candidate, _mm256_loadu_ps(bias));
  const V n = Tanh(_mm256_fmadd_ps(r, candidate, load(projected + 2 * hidden)));
  const V h = _mm256_fmadd_ps(z, _mm256_sub_ps(load(previous), n), n);
  if (whole) {
    _mm256_storeu_ps(next, h);
  } else {
    _mm256_maskstore_ps(next, mask, h);
  }
}

}  // namespace

void RunGatedSequence(const GatedSequence& s) {
  const int64_t blocks = Blocks(s.hidden);
  const int64_t blockFloats = kGatedBlockUnits * kGates * s.hidden;
  for (int64_t i = 0; i < s.steps; ++i) {
    const int64_t t = s.reverse ? s.steps - 1 - i : i;
    const float* previous =
        i == 0 ? s.initial : s.states + (s.reverse ? t + 1 : t - 1) * s.stateStride;
    float* next = s.states + t * s.stateStride;
    const bool backwards = i % 2 == 1;
    for (int64_t n = 0; n < blocks; ++n) {
      const int64_t block = backwards ? blocks - 1 - n : n;
      const int64_t first = block * kGatedBlockUnits;
      const int64_t count = std::min(kGatedBlockUnits, s.hidden - first);
      const float* weights = s.packed + block * blockFloats;
      for (int64_t b = 0; b < s.batch; ++b) {
        const float* state = previous + b * s.hidden;
        const Products products = Multiply(weights, state, s.hidden);
        const float* projected = s.projected + (t * s.batch + b) * s.projectedStride + first;
        Update(products, projected, s.candidateBias + first, state + first,
               next + b * s.hidden + first, s.hidden, count);
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void RunGatedSequence(const GatedSequence& sequence) { avx2::RunGatedSequence(sequence); }

}  // namespace ns_qim::runtime
