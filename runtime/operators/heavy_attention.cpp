// HeadAttention: each head's matrices are read where they lie, between the rows of the others,
// which saves the copies that the spelled-out form makes to put each head's rows together and
// back.
#include "runtime/operators/heavy_attention.h"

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
  // Subtracting the maximum leaves the weights unchanged and makes the largest exponential 1. A
  // row {1000, 1000} becomes {1, 1} with sum 2, hence {0.5, 0.5}, where exp(1000) itself would be
  // infinite.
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

// Size of one head's score matrix, rounded up to a multiple of kScoreAlignment: 3 queries by 7
// keys are 21 floats, and (21 + 15) / 16 * 16 reserves 32.
int64_t ScoreFloats(const HeadShape& h) {
  return (h.queries * h.keys + kScoreAlignment - 1) / kScoreAlignment * kScoreAlignment;
}

// The two products of a head run one after the other and share this region, so it needs the larger
// of their demands, not the sum.
int64_t ProductFloats(const HeadShape& h) {
  return static_cast<int64_t>(std::max(GemmScratchFloats(h.queries, h.keys, h.depth),
                                       GemmScratchFloats(h.queries, h.width, h.keys)));
}

// The scores are dense, h.keys apart from row to row, while the mask moves by its own strides; a
// stride of 0 repeats one mask value along that axis.
void AddMask(const HeadShape& h, const float* mask, float* scores) {
  for (int64_t i = 0; i < h.queries; ++i) {
    for (int64_t j = 0; j < h.keys; ++j) {
      scores[i * h.keys + j] += mask[i * h.mask.row + j * h.maskColumn];
    }
  }
}

// Computes one head of one batch at a time, and reuses a single score matrix for them all. Scratch
// holds that matrix first and the products' working space after it, in the sizes that
// PrepareHeadAttention requests; both sides must use ScoreFloats and ProductFloats alike.
class HeadAttentionStep final : public Step {
 public:
  explicit HeadAttentionStep(const HeadShape& shape) : h(shape) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* q = inputs[0].Data<const float>();
    const float* k = inputs[1].Data<const float>();
    const float* v = inputs[2].Data<const float>();
    float* out = outputs[0].Data<float>();
    float* scores = reinterpret_cast<float*>(scratch.data());
    float* product = scores + ScoreFloats(h);
    for (int64_t n = 0; n < h.batches; ++n) {
      for (int64_t b = 0; b < h.heads; ++b) {
        // k^T: element (d, j) lies at row j of k, column d.
        Gemm(h.queries, h.keys, h.depth, MatrixRef{q + h.q.Offset(n, b), h.q.row, 1},
             MatrixRef{k + h.k.Offset(n, b), 1, h.k.row}, h.scale, false, scores, h.keys, product);
        // The mask has to go in before the softmax: a score of minus infinity then gets weight 0,
        // and the row's remaining weights still sum to 1.
        if (h.masked) AddMask(h, inputs[3].Data<const float>() + h.mask.Offset(n, b), scores);
        for (int64_t i = 0; i < h.queries; ++i) SoftmaxInPlace(scores + i * h.keys, h.keys);
        // The weights times v go straight to the head's place in the result. Rows there lie
        // h.out.row apart, so each head fills its own columns between those of the others.
        Gemm(h.queries, h.width, h.keys, MatrixRef{scores, h.keys, 1},
             MatrixRef{v + h.v.Offset(n, b), h.v.row, 1}, 1.0f, false, out + h.out.Offset(n, b),
             h.out.row, product);
      }
    }
  }

 private:
  HeadShape h;
};

// An operand's batches, heads, rows and columns, and where each lies.
struct Placed {
  int64_t batches = 1;
  int64_t heads = 1;
  int64_t rows = 0;
  int64_t columns = 0;
  HeadOperand at;
};

// Reads an operand's shape in either order and derives the strides from one batch, head and row to
// the next. Only the heads-first order may omit leading axes; with positions first, the rank must
// match exactly.
Placed PlaceOperand(const Shape& given, int64_t rank, bool headsFirst) {
  if (given.size() < (headsFirst ? 2u : static_cast<size_t>(rank)) ||
      given.size() > static_cast<size_t>(rank)) {
    PrepareContext::Refuse("an operand " + structural::ShapeText(given) + " is not of rank " +
                           std::to_string(rank));
  }
  // Omitted leading axes become 1: at rank 4, a heads-first (keys, features) is read as (1, 1,
  // keys, features).
  Shape shape(static_cast<size_t>(rank) - given.size(), 1);
  shape.insert(shape.end(), given.begin(), given.end());
  Placed p;
  // Named by position: (n,) then heads and positions in the operand's order, then features.
  const int64_t n = rank == 4 ? shape[0] : 1;
  const int64_t first = shape[rank - 3];
  const int64_t second = shape[rank - 2];
  p.batches = n;
  p.heads = headsFirst ? first : second;
  p.rows = headsFirst ? second : first;
  p.columns = shape[rank - 1];
  const int64_t features = p.columns;
  // For 5 positions, 2 heads and 4 features, positions first gives row 8 and head 4, and heads
  // first gives row 4 and head 20; batch is 40 in both.
  p.at.row = headsFirst ? features : p.heads * features;
  p.at.head = headsFirst ? p.rows * features : features;
  p.at.batch = p.heads * p.rows * features;
  // An extent of 1 gets stride 0, so Offset returns the same matrix for every index and the
  // operand broadcasts without a copy.
  if (p.heads == 1) p.at.head = 0;
  if (p.batches == 1) p.at.batch = 0;
  return p;
}

}  // namespace

HeadShape HeadShapeOf(const PrepareContext& context) {
  const size_t operands = context.InputCount();
  if (operands < 3 || operands > 4 || context.OutputCount() != 1) {
    PrepareContext::Refuse("takes queries, keys, values and a mask, and gives one result");
  }
  const int64_t rank = context.Int("rank", 3);
  if (rank != 3 && rank != 4) PrepareContext::Refuse("rank " + std::to_string(rank));
  std::vector<int64_t> headsFirst = context.Ints("heads_first", {0, 0, 0});
  if (headsFirst.size() != 3) PrepareContext::Refuse("heads_first has one flag an operand");
  Placed placed[3];
  for (size_t i = 0; i < 3; ++i) {
    const ValueInfo& info = context.Input(i);
    if (info.type != DataType::FLOAT) PrepareContext::Refuse("operands are FLOAT");
    placed[i] = PlaceOperand(info.shape, rank, headsFirst[i] != 0);
  }
  HeadShape h;
  // The fourth input may be listed yet absent, so the count alone does not tell whether there is a
  // mask.
  h.masked = operands == 4 && context.HasInput(3);
  Shape mask;
  if (h.masked) {
    const ValueInfo& info = context.Input(3);
    if (info.type != DataType::FLOAT || info.shape.size() > static_cast<size_t>(rank)) {
      PrepareContext::Refuse("a mask of " + structural::ShapeText(info.shape) +
                             " does not fit the scores");
    }
    // The mask is padded to four axes whatever the rank, so a (queries, keys) mask becomes (1, 1,
    // queries, keys). At rank 3 it has at most three axes of its own, which leaves its batch
    // extent at 1.
    mask.assign(static_cast<size_t>(rank) + (rank == 3 ? 1 : 0) - info.shape.size(), 1);
    mask.insert(mask.end(), info.shape.begin(), info.shape.end());
    h.batches = mask[0];
    h.heads = mask[1];
  }
  // The common extents are the largest found, the mask's included, and must be settled over all
  // operands before the next loop can test each one against them.
  for (const Placed& p : placed) {
    h.batches = std::max(h.batches, p.batches);
    h.heads = std::max(h.heads, p.heads);
  }
  for (const Placed& p : placed) {
    if ((p.batches != h.batches && p.batches != 1) || (p.heads != h.heads && p.heads != 1)) {
      PrepareContext::Refuse("the batches or heads of the operands do not broadcast");
    }
  }
  const Placed& q = placed[0];
  const Placed& k = placed[1];
  const Placed& v = placed[2];
  if (k.columns != q.columns || v.rows != k.rows) {
    PrepareContext::Refuse("queries " + structural::ShapeText(context.Input(0).shape) + ", keys " +
                           structural::ShapeText(context.Input(1).shape) + " and values " +
                           structural::ShapeText(context.Input(2).shape) + " do not fit");
  }
  h.queries = q.rows;
  h.keys = k.rows;
  h.depth = q.columns;
  h.width = v.columns;
  h.q = q.at;
  h.k = k.at;
  h.v = v.at;
  // The result is dense with positions first, whatever the operands' order: 5 queries, 2 heads and
  // width 4 give row 8, head 4 and batch 40.
  h.out = {.batch = h.queries * h.heads * h.width, .head = h.width, .row = h.heads * h.width};
  if (h.masked) {
    // (batches, heads, queries, keys), each extent the scores' or 1.
    const int64_t extents[] = {h.batches, h.heads, h.queries, h.keys};
    int64_t strides[4] = {};
    int64_t stride = 1;
    // Runs from the innermost axis outwards, as each stride is the product of the extents inside
    // it. A mask of (1, 1, 5, 7) gets strides 0, 0, 7, 1, and one of (2, 1, 1, 7) gets 7, 0, 0, 1.
    for (size_t axis = 4; axis-- > 0;) {
      if (mask[axis] != extents[axis] && mask[axis] != 1) {
        PrepareContext::Refuse("a mask of " + structural::ShapeText(context.Input(3).shape) +
                               " does not fit the scores");
      }
      strides[axis] = mask[axis] == 1 ? 0 : stride;
      stride *= mask[axis];
    }
    h.mask = {.batch = strides[0], .head = strides[1], .row = strides[2]};
    h.maskColumn = strides[3];
  }
  h.scale = context.Float("scale", 1.0f);
  return h;
}

namespace {

std::unique_ptr<Step> PrepareHeadAttention(PrepareContext& context) {
  const HeadShape h = HeadShapeOf(context);
  Shape result{h.queries, h.heads, h.width};
  if (context.Int("rank", 3) == 4) result.insert(result.begin(), h.batches);
  context.SetOutput(0, DataType::FLOAT, result);
  context.RequestScratch(static_cast<size_t>(ScoreFloats(h) + ProductFloats(h)) * sizeof(float));
  // Each query and key pair costs depth multiplications in the first product and width in the
  // second, hence the sum; the softmax is priced separately below.
  context.AddWork(WorkProduct({h.batches, h.heads, h.queries, h.keys, h.depth + h.width}));
  context.AddWork(Priced(h.batches * h.heads * h.queries * h.keys, kSoftmaxUnits));
  return std::make_unique<HeadAttentionStep>(h);
}

constexpr OperatorEntry kOperators[] = {
    {"HeadAttention", PrepareHeadAttention, structural::kRuleOpset, structural::kRuleOpset},
};

}  // namespace

std::span<const OperatorEntry> AttentionOperators() { return kOperators; }

}  // namespace ns_qim::runtime
