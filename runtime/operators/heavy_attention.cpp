// HeadAttention, which a graph rule writes for the attention of each head as exporters spell it
// out: of q (Lq, B, D), k (Lk, B, D) and v (Lk, B, Dv), for each b of the B heads (and batches),
// softmax(scale * q_b k_b^T) v_b, written to (Lq, B, Dv). Each operand may have one b for all.
// The heads are read where they lie, between the rows of the others, which saves the copies
// that the spelled-out form makes to put each head's rows together and back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_gemm.h"
#include "runtime/operators/heavy_window.h"
#include "runtime/operators/structural.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

// Floats of the scores, rounded up so that the product's scratch after them keeps its alignment.
constexpr int64_t kScoreAlignment = 16;

// The scores' row in place: shifted by its maximum so that no exponential overflows, summed in
// double. A NaN need not win the maximum: it makes the whole row NaN through the sum.
void SoftmaxInPlace(float* row, int64_t length) {
  float shift = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < length; ++i) shift = std::max(shift, row[i]);
  double sum = 0;
  for (int64_t i = 0; i < length; ++i) {
    row[i] = std::exp(row[i] - shift);
    sum += row[i];
  }
  const auto scale = static_cast<float>(1 / sum);
  for (int64_t i = 0; i < length; ++i) row[i] *= scale;
}

struct Heads {
  int64_t queries = 0;  // Lq
  int64_t keys = 0;     // Lk
  int64_t depth = 0;    // D
  int64_t width = 0;    // Dv
  int64_t heads = 0;    // B
  // Of q, k and v: B, or 1 where one head serves all.
  int64_t count[3] = {};
  float scale = 1;

  int64_t ScoreFloats() const {
    return (queries * keys + kScoreAlignment - 1) / kScoreAlignment * kScoreAlignment;
  }
  int64_t ProductFloats() const {
    return static_cast<int64_t>(
        std::max(GemmScratchFloats(queries, keys, depth), GemmScratchFloats(queries, width, keys)));
  }
};

class HeadAttentionStep final : public Step {
 public:
  explicit HeadAttentionStep(const Heads& heads) : h(heads) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* q = inputs[0].Data<const float>();
    const float* k = inputs[1].Data<const float>();
    const float* v = inputs[2].Data<const float>();
    float* out = outputs[0].Data<float>();
    float* scores = reinterpret_cast<float*>(scratch.data());
    float* product = scores + h.ScoreFloats();
    for (int64_t b = 0; b < h.heads; ++b) {
      const int64_t bq = h.count[0] == 1 ? 0 : b;
      const int64_t bk = h.count[1] == 1 ? 0 : b;
      const int64_t bv = h.count[2] == 1 ? 0 : b;
      // k_b^T: element (d, j) lies at row j of k, column d of head b.
      Gemm(h.queries, h.keys, h.depth, MatrixRef{q + bq * h.depth, h.count[0] * h.depth, 1},
           MatrixRef{k + bk * h.depth, 1, h.count[1] * h.depth}, h.scale, false, scores, h.keys,
           product);
      for (int64_t i = 0; i < h.queries; ++i) SoftmaxInPlace(scores + i * h.keys, h.keys);
      Gemm(h.queries, h.width, h.keys, MatrixRef{scores, h.keys, 1},
           MatrixRef{v + bv * h.width, h.count[2] * h.width, 1}, 1.0f, false, out + b * h.width,
           h.heads * h.width, product);
    }
  }

 private:
  Heads h;
};

std::unique_ptr<Step> PrepareHeadAttention(PrepareContext& context) {
  if (context.InputCount() != 3 || context.OutputCount() != 1) {
    PrepareContext::Refuse("takes queries, keys and values, and gives one result");
  }
  const Shape* shapes[3];
  for (size_t i = 0; i < 3; ++i) {
    const ValueInfo& info = context.Input(i);
    if (info.type != DataType::FLOAT || info.shape.size() != 3) {
      PrepareContext::Refuse("operands are FLOAT of (positions, heads, features)");
    }
    shapes[i] = &info.shape;
  }
  const Shape& q = *shapes[0];
  const Shape& k = *shapes[1];
  const Shape& v = *shapes[2];
  Heads h;
  h.queries = q[0];
  h.keys = k[0];
  h.depth = q[2];
  h.width = v[2];
  h.heads = std::max({q[1], k[1], v[1]});
  for (size_t i = 0; i < 3; ++i) {
    h.count[i] = (*shapes[i])[1];
    if (h.count[i] != h.heads && h.count[i] != 1) {
      PrepareContext::Refuse("the heads of " + structural::ShapeText(*shapes[i]) +
                             " do not broadcast");
    }
  }
  if (k[2] != h.depth || v[0] != h.keys) {
    PrepareContext::Refuse("queries " + structural::ShapeText(q) + ", keys " +
                           structural::ShapeText(k) + " and values " + structural::ShapeText(v) +
                           " do not fit");
  }
  h.scale = context.Float("scale", 1.0f);
  context.SetOutput(0, DataType::FLOAT, Shape{h.queries, h.heads, h.width});
  context.RequestScratch(static_cast<size_t>(h.ScoreFloats() + h.ProductFloats()) * sizeof(float));
  context.AddWork(WorkProduct({h.heads, h.queries, h.keys, h.depth + h.width}));
  context.AddWork(Priced(h.heads * h.queries * h.keys, kSoftmaxUnits));
  return std::make_unique<HeadAttentionStep>(h);
}

constexpr OperatorEntry kOperators[] = {
    {"HeadAttention", PrepareHeadAttention, structural::kRuleOpset, structural::kRuleOpset},
};

}  // namespace

std::span<const OperatorEntry> AttentionOperators() { return kOperators; }

}  // namespace ns_qim::runtime
