// Gemm and MatMul over the shared matrix product. Operands known at load are packed once.
#include <algorithm>
#include <optional>
#include <string>

#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_gemm.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

std::string Describe(std::span<const int64_t> shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + ")";
}

void RequireFloat(const PrepareContext& context, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (context.HasInput(i) && context.Input(i).type != DataType::FLOAT) {
      context.Refuse("only float matrix products are supported");
    }
  }
}

class GemmStep final : public Step {
 public:
  struct Shape2 {
    int64_t rows = 0, cols = 0, depth = 0;
    bool transA = false, transB = false;
    float alpha = 1, beta = 1;
    // C as it broadcasts over the output: 0 where an axis repeats.
    int64_t cRowStride = 0, cColStride = 0;
  };

  GemmStep(const Shape2& shape, const Tensor* a, const Tensor* b) : s_(shape), a_(a), b_(b) {}

  // Packed once the step is kept, which a primitive library's claim or folding at load spares.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    if (a_) lhs_.emplace(LhsRef(a_->Data<float>()), s_.rows, s_.depth, true);
    if (b_) rhs_.emplace(RhsRef(b_->Data<float>()), s_.cols, s_.depth, false);
  }

  bool ReadsAtRun(size_t input) const override {
    return !((input == 0 && lhs_) || (input == 1 && rhs_));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    float* y = outputs[0].Data<float>();
    const float* c = inputs.size() > 2 ? inputs[2].Data<const float>() : nullptr;
    // With beta zero C is not read at all, so that its infinities do not reach the output.
    const bool addC = c && s_.beta != 0;
    for (int64_t i = 0; addC && i < s_.rows; ++i) {
      const float* cRow = c + i * s_.cRowStride;
      for (int64_t j = 0; j < s_.cols; ++j) y[i * s_.cols + j] = s_.beta * cRow[j * s_.cColStride];
    }
    // A packed operand is not handed to the step, whose view of it then has no data.
    const StridedPanels lhs(lhs_ ? MatrixRef{} : LhsRef(inputs[0].Data<const float>()), true);
    const StridedPanels rhs(rhs_ ? MatrixRef{} : RhsRef(inputs[1].Data<const float>()), false);
    Gemm(s_.rows, s_.cols, s_.depth, lhs_ ? static_cast<const PanelSource&>(*lhs_) : lhs,
         rhs_ ? static_cast<const PanelSource&>(*rhs_) : rhs, s_.alpha, addC, y, s_.cols,
         reinterpret_cast<float*>(scratch.data()));
  }

 private:
  MatrixRef LhsRef(const float* a) const {
    return s_.transA ? MatrixRef{a, 1, s_.rows} : MatrixRef{a, s_.depth, 1};
  }
  MatrixRef RhsRef(const float* b) const {
    return s_.transB ? MatrixRef{b, 1, s_.depth} : MatrixRef{b, s_.cols, 1};
  }

  Shape2 s_;
  const Tensor* a_;  // Each where it is known at load.
  const Tensor* b_;
  std::optional<PackedPanels> lhs_;
  std::optional<PackedPanels> rhs_;
};

// One matrix product per entry of the broadcast batch; `lhsOffset` and `rhsIndex` say which
// matrices each one takes.
class MatMulStep final : public Step {
 public:
  struct Plan {
    int64_t rows = 0, cols = 0, depth = 0;
    std::vector<int64_t> lhsOffset;  // In floats.
    std::vector<int64_t> rhsIndex;   // Matrix of the right operand, from 0.
  };

  MatMulStep(Plan plan, const Tensor* rhs) : plan_(std::move(plan)), rhs_(rhs) {}

  // Packed once the step is kept, which a primitive library's claim or folding at load spares.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    if (!rhs_) return;
    const int64_t matrices = rhs_->Count() / std::max<int64_t>(1, plan_.depth * plan_.cols);
    for (int64_t m = 0; m < matrices && plan_.depth * plan_.cols > 0; ++m) {
      packed_.emplace_back(
          MatrixRef{rhs_->Data<float>() + m * plan_.depth * plan_.cols, plan_.cols, 1}, plan_.cols,
          plan_.depth, false);
    }
  }

  bool ReadsAtRun(size_t input) const override { return input != 1 || packed_.empty(); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const Plan& p = plan_;
    const auto* a = inputs[0].Data<const float>();
    const auto* b = inputs[1].Data<const float>();
    float* y = outputs[0].Data<float>();
    auto* buffer = reinterpret_cast<float*>(scratch.data());
    for (size_t i = 0; i < p.lhsOffset.size(); ++i) {
      const int64_t m = p.rhsIndex[i];
      const StridedPanels lhs({a + p.lhsOffset[i], p.depth, 1}, true);
      // A packed right operand is not handed to the step, whose view of it then has no data.
      const StridedPanels rhs({packed_.empty() ? b + m * p.depth * p.cols : nullptr, p.cols, 1},
                              false);
      const PanelSource& right =
          packed_.empty() ? static_cast<const PanelSource&>(rhs) : packed_[static_cast<size_t>(m)];
      Gemm(p.rows, p.cols, p.depth, lhs, right, 1, false,
           y + static_cast<int64_t>(i) * p.rows * p.cols, p.cols, buffer);
    }
  }

 private:
  Plan plan_;
  const Tensor* rhs_;  // Where it is known at load.
  std::vector<PackedPanels> packed_;
};

}  // namespace

std::unique_ptr<Step> PrepareGemm(PrepareContext& context) {
  RequireFloat(context, 3);
  const ValueInfo& a = context.Input(0);
  const ValueInfo& b = context.Input(1);
  if (a.shape.size() != 2 || b.shape.size() != 2) {
    context.Refuse("Gemm takes matrices, not " + Describe(a.shape) + " and " + Describe(b.shape));
  }
  GemmStep::Shape2 s;
  s.transA = context.Int("transA", 0) != 0;
  s.transB = context.Int("transB", 0) != 0;
  s.alpha = context.Float("alpha", 1);
  s.beta = context.Float("beta", 1);
  s.rows = a.shape[s.transA ? 1 : 0];
  s.depth = a.shape[s.transA ? 0 : 1];
  s.cols = b.shape[s.transB ? 0 : 1];
  if (b.shape[s.transB ? 1 : 0] != s.depth) {
    context.Refuse("the operands " + Describe(a.shape) + " and " + Describe(b.shape) +
                   " do not chain");
  }
  if (context.HasInput(2)) {
    const Shape& c = context.Input(2).shape;
    const size_t rank = c.size();
    const int64_t cRows = rank == 2 ? c[0] : 1;
    const int64_t cCols = rank >= 1 ? c[rank - 1] : 1;
    if (rank > 2 || (cRows != 1 && cRows != s.rows) || (cCols != 1 && cCols != s.cols)) {
      context.Refuse("C of shape " + Describe(c) + " does not broadcast to the output");
    }
    s.cRowStride = cRows == 1 ? 0 : cCols;
    s.cColStride = cCols == 1 ? 0 : 1;
  }
  context.SetOutput(0, DataType::FLOAT, {s.rows, s.cols});
  context.AddWork(WorkProduct({s.rows, s.cols, s.depth}));
  context.RequestScratch(GemmScratchFloats(s.rows, s.cols, s.depth) * sizeof(float));
  return std::make_unique<GemmStep>(s, a.constant, b.constant);
}

std::unique_ptr<Step> PrepareMatMul(PrepareContext& context) {
  RequireFloat(context, 2);
  const Shape& a = context.Input(0).shape;
  const Shape& b = context.Input(1).shape;
  if (a.empty() || b.empty()) context.Refuse("MatMul does not take scalars");
  // A vector on the left is a row, on the right a column; neither shows in the output.
  const Shape lhs = a.size() == 1 ? Shape{1, a[0]} : a;
  const Shape rhs = b.size() == 1 ? Shape{b[0], 1} : b;
  MatMulStep::Plan plan;
  plan.rows = lhs[lhs.size() - 2];
  plan.depth = lhs.back();
  plan.cols = rhs.back();
  if (rhs[rhs.size() - 2] != plan.depth) {
    context.Refuse("the operands " + Describe(a) + " and " + Describe(b) + " do not chain");
  }
  const size_t batchRank = std::max(lhs.size(), rhs.size()) - 2;
  Shape batch(batchRank, 1);
  Shape lhsBatch(batchRank, 1);
  Shape rhsBatch(batchRank, 1);
  std::copy(lhs.begin(), lhs.end() - 2, lhsBatch.end() - static_cast<int64_t>(lhs.size() - 2));
  std::copy(rhs.begin(), rhs.end() - 2, rhsBatch.end() - static_cast<int64_t>(rhs.size() - 2));
  for (size_t i = 0; i < batchRank; ++i) {
    if (lhsBatch[i] != rhsBatch[i] && lhsBatch[i] != 1 && rhsBatch[i] != 1) {
      context.Refuse("the batches of " + Describe(a) + " and " + Describe(b) + " do not broadcast");
    }
    batch[i] = lhsBatch[i] == 1 ? rhsBatch[i] : lhsBatch[i];
  }
  Shape out = batch;
  if (a.size() > 1) out.push_back(plan.rows);
  if (b.size() > 1) out.push_back(plan.cols);
  context.SetOutput(0, DataType::FLOAT, out);
  const int64_t batches = ElementCount(batch);
  context.AddWork(WorkProduct({batches, plan.rows, plan.cols, plan.depth}));
  if (ElementCount(out) == 0) return std::make_unique<MatMulStep>(plan, nullptr);

  const bool rhsShared = ElementCount(rhsBatch) == 1;
  if (rhsShared && ElementCount(lhsBatch) == batches) {
    // Every left matrix meets the same right one: stack them into one taller product.
    plan.rows *= batches;
    plan.lhsOffset = {0};
    plan.rhsIndex = {0};
  } else {
    // Walks the batch as an odometer, advancing each operand only along axes it does not repeat.
    std::vector<int64_t> index(batchRank, 0);
    for (int64_t i = 0; i < batches; ++i) {
      int64_t lhsMatrix = 0;
      int64_t rhsMatrix = 0;
      for (size_t d = 0; d < batchRank; ++d) {
        lhsMatrix = lhsMatrix * lhsBatch[d] + (lhsBatch[d] == 1 ? 0 : index[d]);
        rhsMatrix = rhsMatrix * rhsBatch[d] + (rhsBatch[d] == 1 ? 0 : index[d]);
      }
      plan.lhsOffset.push_back(lhsMatrix * plan.rows * plan.depth);
      plan.rhsIndex.push_back(rhsMatrix);
      for (size_t d = batchRank; d-- > 0;) {
        if (++index[d] < batch[d]) break;
        index[d] = 0;
      }
    }
  }
  context.RequestScratch(GemmScratchFloats(plan.rows, plan.cols, plan.depth) * sizeof(float));
  return std::make_unique<MatMulStep>(std::move(plan), context.Input(1).constant);
}

}  // namespace ns_qim::runtime
