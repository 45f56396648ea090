#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/head_attention.h"
#include "runtime/dnnl/softmax_rows.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kLanes = 8;

int64_t Padded(int64_t count) { return (count + kLanes - 1) / kLanes * kLanes; }

// The scratch: the keys turned (depth x padded keys), the scores (queries x padded keys), and
// where the width is not a multiple of the vector, the values and the result padded to it.
struct ScratchPlan {
  int64_t keyStride;
  int64_t widthStride;
  bool paddedWidth;
  int64_t turned;  // Offsets in floats.
  int64_t scores;
  int64_t values;
  int64_t result;
  int64_t total;
};

int64_t Aligned(int64_t floats) { return (floats + 15) / 16 * 16; }

ScratchPlan LayoutOf(const HeadShape& s) {
  ScratchPlan l{};
  l.keyStride = Padded(s.keys);
  l.widthStride = Padded(s.width);
  l.paddedWidth = l.widthStride != s.width;
  l.turned = 0;
  l.scores = l.turned + Aligned(s.depth * l.keyStride);
  l.values = l.scores + Aligned(s.queries * l.keyStride);
  l.result = l.values + (l.paddedWidth ? Aligned(s.keys * l.widthStride) : 0);
  l.total = l.result + (l.paddedWidth ? Aligned(s.queries * l.widthStride) : 0);
  return l;
}

}  // namespace

bool HasOwnHeadAttention() {
  return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma) && HasOwnSoftmax();
}

size_t HeadAttentionScratchFloats(const HeadShape& shape) {
  return static_cast<size_t>(LayoutOf(shape).total);
}

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")

namespace ns_qim::runtime::avx2 {
namespace {

using V = __m256;

// A row of b as one or two vectors, loaded once for every row of a.
template <int kVectors>
struct Vectors {
  V v0, v1;

  explicit Vectors(const float* row) {
    v0 = _mm256_loadu_ps(row);
    v1 = kVectors > 1 ? _mm256_loadu_ps(row + kLanes) : v0;
  }
};

// The sums of one row of a block, as named vectors: in an array indexed in loops, the compiler
// kept them in registers but also stored every one of them on each step of the depth.
template <int kVectors>
struct RowSums {
  V s0, s1;

  RowSums() { s0 = s1 = _mm256_setzero_ps(); }

  void Add(const float* factor, const Vectors<kVectors>& row) {
    const V f = _mm256_broadcast_ss(factor);
    s0 = _mm256_fmadd_ps(f, row.v0, s0);
    if constexpr (kVectors > 1) s1 = _mm256_fmadd_ps(f, row.v1, s1);
  }

  void Store(float* c, V scale) const {
    _mm256_storeu_ps(c, _mm256_mul_ps(s0, scale));
    if constexpr (kVectors > 1) _mm256_storeu_ps(c + kLanes, _mm256_mul_ps(s1, scale));
  }
};

// c (kRows x 8 kVectors) = alpha * a (kRows x depth) b (depth x 8 kVectors): the rows of b are
// vectors, each multiplied by a broadcast element of every row of a. Six rows of two vectors
// keep twelve sums in flight, enough to hide the latency of their multiply-adds.
template <int kRows, int kVectors>
void Block(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
           int64_t depth, float alpha) {
  RowSums<kVectors> r0, r1, r2, r3, r4, r5;
  for (int64_t d = 0; d < depth; ++d) {
    const Vectors<kVectors> row(b + d * ldb);
    r0.Add(a + d, row);
    if constexpr (kRows > 1) r1.Add(a + lda + d, row);
    if constexpr (kRows > 2) r2.Add(a + 2 * lda + d, row);
    if constexpr (kRows > 3) r3.Add(a + 3 * lda + d, row);
    if constexpr (kRows > 4) r4.Add(a + 4 * lda + d, row);
    if constexpr (kRows > 5) r5.Add(a + 5 * lda + d, row);
  }
  const V scale = _mm256_set1_ps(alpha);
  r0.Store(c, scale);
  if constexpr (kRows > 1) r1.Store(c + ldc, scale);
  if constexpr (kRows > 2) r2.Store(c + 2 * ldc, scale);
  if constexpr (kRows > 3) r3.Store(c + 3 * ldc, scale);
  if constexpr (kRows > 4) r4.Store(c + 4 * ldc, scale);
  if constexpr (kRows > 5) r5.Store(c + 5 * ldc, scale);
}

template <int kRows>
void Blocks(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
            int64_t depth, int64_t vectors, float alpha) {
  int64_t j = 0;
  for (; j + 2 <= vectors; j += 2) {
    Block<kRows, 2>(a, lda, b + j * kLanes, ldb, c + j * kLanes, ldc, depth, alpha);
  }
  if (j < vectors) Block<kRows, 1>(a, lda, b + j * kLanes, ldb, c + j * kLanes, ldc, depth, alpha);
}

// c (rows x 8 vectors) = alpha * a (rows x depth) b (depth x 8 vectors), six rows at a time.
void Product(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
             int64_t rows, int64_t depth, int64_t vectors, float alpha) {
  constexpr int64_t kRows = 6;
  int64_t r = 0;
  for (; r + kRows <= rows; r += kRows) {
    Blocks<kRows>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, vectors, alpha);
  }
  const float* ar = a + r * lda;
  float* cr = c + r * ldc;
  switch (rows - r) {
    case 5:
      return Blocks<5>(ar, lda, b, ldb, cr, ldc, depth, vectors, alpha);
    case 4:
      return Blocks<4>(ar, lda, b, ldb, cr, ldc, depth, vectors, alpha);
    case 3:
      return Blocks<3>(ar, lda, b, ldb, cr, ldc, depth, vectors, alpha);
    case 2:
      return Blocks<2>(ar, lda, b, ldb, cr, ldc, depth, vectors, alpha);
    case 1:
      return Blocks<1>(ar, lda, b, ldb, cr, ldc, depth, vectors, alpha);
    default:
      return;
  }
}

}  // namespace

void HeadAttention(const HeadShape& s, const float* q, const float* k, const float* v,
                   const float* mask, float* out, float* scratch) {
  const ScratchPlan l = LayoutOf(s);
  float* turned = scratch + l.turned;
  float* scores = scratch + l.scores;
  // The padding columns of the turned keys are zeros, so that their scores are numbers; the
  // softmax and the second product never read them.
  for (int64_t d = 0; d < s.depth; ++d) {
    for (int64_t j = s.keys; j < l.keyStride; ++j) turned[d * l.keyStride + j] = 0;
  }
  const float* turnedFrom = nullptr;
  for (int64_t n = 0; n < s.batches; ++n) {
    for (int64_t b = 0; b < s.heads; ++b) {
      const float* qb = q + s.q.Offset(n, b);
      const float* kb = k + s.k.Offset(n, b);
      const float* vb = v + s.v.Offset(n, b);
      float* ob = out + s.out.Offset(n, b);
      // Keys that every head shares are turned once.
      if (kb != turnedFrom) {
        for (int64_t j = 0; j < s.keys; ++j) {
          for (int64_t d = 0; d < s.depth; ++d) turned[d * l.keyStride + j] = kb[j * s.k.row + d];
        }
        turnedFrom = kb;
      }
      Product(qb, s.q.row, turned, l.keyStride, scores, l.keyStride, s.queries, s.depth,
              l.keyStride / kLanes, s.scale);
      const float* mb = mask ? mask + s.mask.Offset(n, b) : nullptr;
      for (int64_t i = 0; i < s.queries; ++i) {
        float* row = scores + i * l.keyStride;
        if (mb) {
          for (int64_t j = 0; j < s.keys; ++j) row[j] += mb[i * s.mask.row + j * s.maskColumn];
        }
        SoftmaxRows(row, row, 1, s.keys);
      }
      if (!l.paddedWidth) {
        Product(scores, l.keyStride, vb, s.v.row, ob, s.out.row, s.queries, s.keys,
                s.width / kLanes, 1.0f);
        continue;
      }
      float* values = scratch + l.values;
      float* result = scratch + l.result;
      for (int64_t j = 0; j < s.keys; ++j) {
        for (int64_t c = 0; c < l.widthStride; ++c) {
          values[j * l.widthStride + c] = c < s.width ? vb[j * s.v.row + c] : 0.0f;
        }
      }
      Product(scores, l.keyStride, values, l.widthStride, result, l.widthStride, s.queries, s.keys,
              l.widthStride / kLanes, 1.0f);
      for (int64_t i = 0; i < s.queries; ++i) {
        for (int64_t c = 0; c < s.width; ++c) ob[i * s.out.row + c] = result[i * l.widthStride + c];
      }
    }
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void HeadAttention(const HeadShape& shape, const float* q, const float* k, const float* v,
                   const float* mask, float* out, float* scratch) {
  avx2::HeadAttention(shape, q, k, v, mask, out, scratch);
}

}  // namespace ns_qim::runtime
