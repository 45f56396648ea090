// QLinearMatMul and MatMulInteger: matrix products of 8-bit operands, batched and broadcast as
// MatMul is. The left operand's scale and zero point may be one per row, the right's one per
// column; each matrix is centred into int16 before the integer product. MatMulInteger hands out
// the int32 sums, QLinearMatMul brings each to the output's scale.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/operators/quantized.h"
#include "runtime/operators/quantized_gemm.h"

namespace ns_qim::runtime {
namespace {

using quantized::ByteAt;
using quantized::IntegerRange;
using quantized::OptionalInput;

struct Operands {
  int a, aScale, aZero, b, bScale, bZero, yScale, yZero;
};
constexpr Operands kQLinear{0, 1, 2, 3, 4, 5, 6, 7};
constexpr Operands kInteger{0, -1, 2, 1, -1, 3, -1, -1};

std::string Describe(std::span<const int64_t> shape) {
  std::string text = "(";
  for (size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  return text + ")";
}

struct Plan {
  int64_t rows = 0, cols = 0, depth = 0;
  std::vector<int64_t> lhsMatrix, rhsMatrix;  // Of each product, the operands' matrices.
  int64_t lhsMatrices = 1, rhsMatrices = 1;
  // Where the parameter of each row of each left matrix (lhsMatrices x rows) lies, and of each
  // column of each right matrix (rhsMatrices x cols).
  std::vector<int64_t> rowParameter, colParameter;
};

// For an operand of shape `operand` (rank 2 or more) and a parameter that may vary along axis
// `kept` (rows, rank - 2, or columns, rank - 1) only, the parameter's index for each position of
// that axis in each matrix. A parameter of one value has index 0 throughout.
std::vector<int64_t> ParameterIndex(const Shape& operand, Shape parameter, size_t kept,
                                    const std::string& role) {
  const size_t rank = operand.size();
  const int64_t along = operand[kept];
  const int64_t matrices = ElementCount(std::span(operand).first(rank - 2));
  std::vector<int64_t> index(static_cast<size_t>(matrices * along), 0);
  if (ElementCount(parameter) == 1 && parameter.size() <= rank) return index;
  if (parameter.size() == 1) {
    // One value per row (or column) of a plain matrix.
    parameter = kept == rank - 2 ? Shape{parameter[0], 1} : Shape{1, parameter[0]};
  }
  if (parameter.size() > rank) PrepareContext::Refuse(role + " has more axes than its operand");
  parameter.insert(parameter.begin(), rank - parameter.size(), 1);
  std::vector<int64_t> strides(rank, 0);
  int64_t stride = 1;
  for (size_t d = rank; d-- > 0;) {
    const bool fits = parameter[d] == operand[d] || parameter[d] == 1;
    const bool reduced = d == (kept == rank - 2 ? rank - 1 : rank - 2);
    if (!fits || (reduced && parameter[d] != 1)) {
      PrepareContext::Refuse(role + " of shape " + Describe(parameter) + " does not fit " +
                             Describe(operand));
    }
    strides[d] = parameter[d] == 1 ? 0 : stride;
    stride *= parameter[d];
  }
  for (int64_t m = 0; m < matrices; ++m) {
    int64_t rest = m;
    int64_t base = 0;
    for (size_t d = rank - 2; d-- > 0;) {
      base += rest % operand[d] * strides[d];
      rest /= operand[d];
    }
    for (int64_t i = 0; i < along; ++i)
      index[static_cast<size_t>(m * along + i)] = base + i * strides[kept];
  }
  return index;
}

class IntegerMatMulStep final : public Step {
 public:
  // `b` and `bZero` are the right operand and its zero point (null if absent) where both are
  // known at load, which centres every right matrix once.
  IntegerMatMulStep(Plan plan, const Operands& operands, const IntegerRange* range,
                    const TensorView* b, const TensorView* bZero)
      : plan_(std::move(plan)), operands_(operands), range_(range) {
    if (!b) return;
    const int64_t size = quantized::PairedDepth(plan_.depth) *
                         quantized::PaddedColumns(plan_.cols, quantized::StripColumns());
    packed_.assign(static_cast<size_t>(plan_.rhsMatrices * size), 0);
    for (int64_t bm = 0; bm < plan_.rhsMatrices; ++bm) {
      CentreRight(*b, bZero ? *bZero : TensorView{}, bm, packed_.data() + bm * size);
    }
  }

  static size_t ScratchBytes(const Plan& p, bool requantized) {
    const int64_t depth = quantized::PairedDepth(p.depth);
    const int64_t padded = quantized::PaddedColumns(p.cols, quantized::StripColumns());
    size_t bytes = static_cast<size_t>(p.rows * depth + depth * padded) * sizeof(int16_t);
    if (requantized) bytes += static_cast<size_t>(p.rows * p.cols) * sizeof(int32_t);
    return bytes + 3 * 64;
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const Plan& p = plan_;
    std::byte* free = scratch.data();
    const auto take = [&free]<class T>(T*, int64_t count) {
      T* taken = reinterpret_cast<T*>(free);
      free += (count * static_cast<int64_t>(sizeof(T)) + 63) / 64 * 64;
      return taken;
    };
    const int64_t depth = quantized::PairedDepth(p.depth);
    auto* lhs = take(static_cast<int16_t*>(nullptr), p.rows * depth);
    const int64_t strip = quantized::StripColumns();
    const int64_t padded = quantized::PaddedColumns(p.cols, strip);
    auto* rhs = packed_.empty() ? take(static_cast<int16_t*>(nullptr), depth * padded) : nullptr;
    int32_t* sums = range_ ? take(static_cast<int32_t*>(nullptr), p.rows * p.cols) : nullptr;
    const TensorView& a = inputs[operands_.a];
    const TensorView& b = inputs[operands_.b];
    const TensorView aZero = OptionalInput(inputs, operands_.aZero);
    const TensorView bZero = OptionalInput(inputs, operands_.bZero);
    // The pads of an odd depth, the last value of each row on the left, and on the right those
    // and the columns that pad the last strip: the matrices below leave them 0.
    for (int64_t r = 0; r < p.rows && depth > p.depth; ++r) lhs[r * depth + p.depth] = 0;
    if (rhs) std::fill_n(rhs, depth * padded, int16_t{0});
    for (size_t i = 0; i < p.lhsMatrix.size(); ++i) {
      const int64_t am = p.lhsMatrix[i];
      const int64_t bm = p.rhsMatrix[i];
      for (int64_t r = 0; r < p.rows; ++r) {
        const int32_t zero = quantized::ZeroPointAt(aZero, p.rowParameter[am * p.rows + r]);
        const int64_t first = (am * p.rows + r) * p.depth;
        for (int64_t k = 0; k < p.depth; ++k) {
          lhs[r * depth + k] = static_cast<int16_t>(ByteAt(a, first + k) - zero);
        }
      }
      const int16_t* right = rhs ? rhs : packed_.data() + bm * depth * padded;
      if (rhs) CentreRight(b, bZero, bm, rhs);
      const int64_t offset = static_cast<int64_t>(i) * p.rows * p.cols;
      int32_t* out = sums ? sums : outputs[0].Data<int32_t>() + offset;
      quantized::IntegerGemm(p.rows, p.cols, depth, lhs, depth, right, out, p.cols);
      if (sums) Requantize(inputs, sums, am, bm, outputs[0], offset);
    }
  }

 private:
  void Requantize(std::span<const TensorView> inputs, const int32_t* sums, int64_t am, int64_t bm,
                  const TensorView& output, int64_t offset) const {
    const Plan& p = plan_;
    const float* aScale = inputs[operands_.aScale].Data<const float>();
    const float* bScale = inputs[operands_.bScale].Data<const float>();
    const float yScale = *inputs[operands_.yScale].Data<const float>();
    const int32_t zeroPoint = quantized::ZeroPointAt(OptionalInput(inputs, operands_.yZero), 0);
    for (int64_t r = 0; r < p.rows; ++r) {
      const float rowScale = aScale[p.rowParameter[am * p.rows + r]];
      const auto store = [&]<class T>(T* y) {
        for (int64_t c = 0; c < p.cols; ++c) {
          // In floats, as the scales are: their product first, then the division.
          const float multiplier = rowScale * bScale[p.colParameter[bm * p.cols + c]] / yScale;
          y[c] = static_cast<T>(
              quantized::Requantize(sums[r * p.cols + c], multiplier, zeroPoint, *range_));
        }
      };
      if (output.type == DataType::INT8) {
        store(output.Data<int8_t>() + offset + r * p.cols);
      } else {
        store(output.Data<uint8_t>() + offset + r * p.cols);
      }
    }
  }

  // Right matrix `bm` less its zero points, in the paired layout; the pads are left as they are.
  void CentreRight(const TensorView& b, const TensorView& bZero, int64_t bm, int16_t* rhs) const {
    const Plan& p = plan_;
    const int64_t depth = quantized::PairedDepth(p.depth);
    const int64_t strip = quantized::StripColumns();
    for (int64_t k = 0; k < p.depth; ++k) {
      const int64_t first = (bm * p.depth + k) * p.cols;
      for (int64_t c = 0; c < p.cols; ++c) {
        const int32_t zero = quantized::ZeroPointAt(bZero, p.colParameter[bm * p.cols + c]);
        rhs[quantized::PairedIndex(k, c, depth, strip)] =
            static_cast<int16_t>(ByteAt(b, first + c) - zero);
      }
    }
  }

  Plan plan_;
  Operands operands_;
  const IntegerRange* range_;    // Null for MatMulInteger, whose output is the sums.
  std::vector<int16_t> packed_;  // The centred right matrices, where they are known at load.
};

const ValueInfo& ShapeInfo(const PrepareContext& context, int index) {
  return context.Input(static_cast<size_t>(index));
}

TensorView ViewOf(const Tensor& tensor) {
  return {tensor.type, tensor.shape, const_cast<std::byte*>(tensor.bytes.data())};
}

const Shape& ShapeOf(const PrepareContext& context, int index) {
  return context.Input(static_cast<size_t>(index)).shape;
}

bool Has(const PrepareContext& context, int index) {
  return index >= 0 && context.HasInput(static_cast<size_t>(index));
}

// QLinearMatMul of a matrix of unsigned bytes by a constant one, as a product of rows by columns
// of bytes: the rows as they lie, the columns centred and laid out at load with each one's bias
// (the share of the rows' zero point taken away) and multiplier.
class ByteMatMulStep final : public Step {
 public:
  ByteMatMulStep(int64_t rows, int64_t cols, int64_t depth, std::vector<int8_t> packed,
                 std::vector<uint32_t> bias, std::vector<float> multiplier,
                 const IntegerRange& range, int32_t yZero)
      : rows_(rows),
        cols_(cols),
        depth_(depth),
        packed_(std::move(packed)),
        bias_(std::move(bias)),
        multiplier_(std::move(multiplier)) {
    const bool finite = std::ranges::all_of(multiplier_, [](float m) { return m - m == 0.0F; });
    scales_ = {bias_.data(), multiplier_.data(), yZero, range.lo, range.hi, finite};
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    quantized::MultiplyPixelQuads(rows_, cols_, depth_ / 4, inputs[0].Data<const uint8_t>(), depth_,
                                  packed_.data(), scales_, outputs[0].Data<uint8_t>());
  }

  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  int64_t rows_, cols_, depth_;
  std::vector<int8_t> packed_;
  std::vector<uint32_t> bias_;
  std::vector<float> multiplier_;
  quantized::ColumnScales scales_{};
};

const Tensor* KnownAtLoad(const PrepareContext& context, int index) {
  return context.HasInput(static_cast<size_t>(index))
             ? context.Input(static_cast<size_t>(index)).constant
             : nullptr;
}

// The step above where it applies: the processor has the byte product, both operands are
// matrices, the left of unsigned bytes with a depth of whole quads and one scale and zero point,
// the right and every scale and zero point known at load, and no pair of the right's centred
// columns could saturate the product; otherwise null.
std::unique_ptr<Step> PrepareByteMatMul(PrepareContext& context, const Plan& plan,
                                        const IntegerRange& range) {
  const ValueInfo& a = context.Input(0);
  const ValueInfo& b = context.Input(3);
  if (!quantized::HasChannelsLast() || a.type != DataType::UINT8 || a.constant ||
      a.shape.size() != 2 || b.shape.size() != 2 || plan.depth % 4 != 0 || plan.depth == 0) {
    return nullptr;
  }
  for (const int index : {1, 2, 3, 4, 5, 6, 7}) {
    if (!KnownAtLoad(context, index)) return nullptr;
  }
  if (ElementCount(context.Input(1).shape) != 1) return nullptr;
  const TensorView right = ViewOf(*KnownAtLoad(context, 3));
  const TensorView rightZero = ViewOf(*KnownAtLoad(context, 5));
  const auto* bScale = reinterpret_cast<const float*>(KnownAtLoad(context, 4)->bytes.data());
  const float aScale = *reinterpret_cast<const float*>(KnownAtLoad(context, 1)->bytes.data());
  const float yScale = *reinterpret_cast<const float*>(KnownAtLoad(context, 6)->bytes.data());
  const int32_t aZero = quantized::ByteAt(ViewOf(*KnownAtLoad(context, 2)), 0);
  const int32_t yZero = quantized::ByteAt(ViewOf(*KnownAtLoad(context, 7)), 0);
  const int64_t strip = quantized::StripColumns();
  const int64_t padded = quantized::PaddedColumns(plan.cols, strip);
  std::vector<int8_t> packed(static_cast<size_t>(padded * plan.depth), int8_t{0});
  std::vector<uint32_t> bias(static_cast<size_t>(padded), 0);
  std::vector<float> multiplier(static_cast<size_t>(padded), 0.0F);
  // The right operand is read row by row as it lies, not column by column across the matrix.
  std::vector<int32_t> zeros(static_cast<size_t>(plan.cols));
  std::vector<uint32_t> sums(static_cast<size_t>(plan.cols), 0);
  for (int64_t c = 0; c < plan.cols; ++c) {
    const int64_t parameter = plan.colParameter[static_cast<size_t>(c)];
    zeros[static_cast<size_t>(c)] = quantized::ByteAt(rightZero, parameter);
    // In floats, as the scales are: their product first, then the division.
    multiplier[static_cast<size_t>(c)] = aScale * bScale[parameter] / yScale;
  }
  // Four rows at a time, whose values of a column are one quad of the packed strips. Every pair
  // is checked before any refusal, which keeps the loop free of branches.
  const auto pack = [&]<class T>(const T* values) {
    bool fits = true;
    for (int64_t k = 0; k < plan.depth; k += 4) {
      const T* r0 = values + k * plan.cols;
      const T* r1 = r0 + plan.cols;
      const T* r2 = r1 + plan.cols;
      const T* r3 = r2 + plan.cols;
      int8_t* strips = packed.data() + quantized::QuadIndex(k, 0, plan.depth, strip);
      for (int64_t s0 = 0; s0 < plan.cols; s0 += strip, strips += plan.depth * strip) {
        const int64_t width = std::min(strip, plan.cols - s0);
        for (int64_t j = 0; j < width; ++j) {
          const auto c = static_cast<size_t>(s0 + j);
          const int32_t w0 = int32_t{r0[c]} - zeros[c];
          const int32_t w1 = int32_t{r1[c]} - zeros[c];
          const int32_t w2 = int32_t{r2[c]} - zeros[c];
          const int32_t w3 = int32_t{r3[c]} - zeros[c];
          fits &= quantized::PairFitsBytes(w0, w1);
          fits &= quantized::PairFitsBytes(w2, w3);
          sums[c] += static_cast<uint32_t>(w0 + w1 + w2 + w3);
          const std::array<int8_t, 4> quad{static_cast<int8_t>(w0), static_cast<int8_t>(w1),
                                           static_cast<int8_t>(w2), static_cast<int8_t>(w3)};
          std::memcpy(strips + 4 * j, quad.data(), quad.size());
        }
      }
    }
    return fits;
  };
  const bool fits = right.type == DataType::INT8 ? pack(right.Data<const int8_t>())
                                                 : pack(right.Data<const uint8_t>());
  if (!fits) return nullptr;
  for (int64_t c = 0; c < plan.cols; ++c) {
    bias[static_cast<size_t>(c)] = 0U - static_cast<uint32_t>(aZero) * sums[static_cast<size_t>(c)];
  }
  context.HoldBytes(static_cast<int64_t>(packed.size() + 8 * bias.size()));
  return std::make_unique<ByteMatMulStep>(plan.rows, plan.cols, plan.depth, std::move(packed),
                                          std::move(bias), std::move(multiplier), range, yZero);
}

std::unique_ptr<Step> PrepareIntegerMatMul(PrepareContext& context, const Operands& o) {
  const bool requantized = o.yScale >= 0;
  quantized::RequireEightBit(context, static_cast<size_t>(o.a), "the left operand");
  quantized::RequireEightBit(context, static_cast<size_t>(o.b), "the right operand");
  for (const auto& [zero, of] : {std::pair{o.aZero, o.a}, std::pair{o.bZero, o.b}}) {
    if (Has(context, zero) && context.Input(static_cast<size_t>(zero)).type !=
                                  context.Input(static_cast<size_t>(of)).type) {
      PrepareContext::Refuse("a zero point differs in type from its operand");
    }
  }
  const Shape& a = ShapeOf(context, o.a);
  const Shape& b = ShapeOf(context, o.b);
  if (a.empty() || b.empty()) PrepareContext::Refuse("the operands must not be scalars");
  // A vector on the left is a row, on the right a column; neither shows in the output.
  const Shape lhs = a.size() == 1 ? Shape{1, a[0]} : a;
  const Shape rhs = b.size() == 1 ? Shape{b[0], 1} : b;
  Plan plan;
  plan.rows = lhs[lhs.size() - 2];
  plan.depth = lhs.back();
  plan.cols = rhs.back();
  if (rhs[rhs.size() - 2] != plan.depth) {
    PrepareContext::Refuse("the operands " + Describe(a) + " and " + Describe(b) + " do not chain");
  }
  const size_t batchRank = std::max(lhs.size(), rhs.size()) - 2;
  Shape batch(batchRank, 1);
  Shape lhsBatch(batchRank, 1);
  Shape rhsBatch(batchRank, 1);
  std::copy(lhs.begin(), lhs.end() - 2, lhsBatch.end() - static_cast<int64_t>(lhs.size() - 2));
  std::copy(rhs.begin(), rhs.end() - 2, rhsBatch.end() - static_cast<int64_t>(rhs.size() - 2));
  for (size_t i = 0; i < batchRank; ++i) {
    if (lhsBatch[i] != rhsBatch[i] && lhsBatch[i] != 1 && rhsBatch[i] != 1) {
      PrepareContext::Refuse("the batches of " + Describe(a) + " and " + Describe(b) +
                             " do not broadcast");
    }
    batch[i] = lhsBatch[i] == 1 ? rhsBatch[i] : lhsBatch[i];
  }
  plan.lhsMatrices = ElementCount(lhsBatch);
  plan.rhsMatrices = ElementCount(rhsBatch);

  const IntegerRange* range = nullptr;
  DataType outputType = DataType::INT32;
  const auto rowIndex = [&](int index, const std::string& role) {
    return ParameterIndex(lhs, Has(context, index) ? ShapeOf(context, index) : Shape{},
                          lhs.size() - 2, role);
  };
  const auto colIndex = [&](int index, const std::string& role) {
    return ParameterIndex(rhs, Has(context, index) ? ShapeOf(context, index) : Shape{},
                          rhs.size() - 1, role);
  };
  plan.rowParameter = rowIndex(o.aZero, "the left zero point");
  plan.colParameter = colIndex(o.bZero, "the right zero point");
  if (requantized) {
    for (const int index : {o.aScale, o.bScale, o.yScale}) {
      quantized::RequireFloat(context, static_cast<size_t>(index), "a scale");
    }
    // A scale and its zero point share a shape, and with it the index.
    if (ShapeOf(context, o.aScale) != ShapeOf(context, o.aZero) ||
        ShapeOf(context, o.bScale) != ShapeOf(context, o.bZero)) {
      PrepareContext::Refuse("a scale and its zero point differ in shape");
    }
    quantized::RequireScalar(context, static_cast<size_t>(o.yScale), "the output's scale");
    quantized::RequireEightBit(context, static_cast<size_t>(o.yZero), "the output's zero point");
    quantized::RequireScalar(context, static_cast<size_t>(o.yZero), "the output's zero point");
    outputType = context.Input(static_cast<size_t>(o.yZero)).type;
    range = quantized::FindRange(outputType);
  }

  Shape out = batch;
  if (a.size() > 1) out.push_back(plan.rows);
  if (b.size() > 1) out.push_back(plan.cols);
  context.SetOutput(0, outputType, out);
  const int64_t batches = ElementCount(batch);
  context.AddWork(batches * plan.rows * plan.cols * std::max<int64_t>(plan.depth, 1));
  // Walks the batch as an odometer, advancing each operand only along axes it does not repeat.
  std::vector<int64_t> index(batchRank, 0);
  for (int64_t i = 0; i < batches && ElementCount(out) > 0; ++i) {
    int64_t lhsMatrix = 0;
    int64_t rhsMatrix = 0;
    for (size_t d = 0; d < batchRank; ++d) {
      lhsMatrix = lhsMatrix * lhsBatch[d] + (lhsBatch[d] == 1 ? 0 : index[d]);
      rhsMatrix = rhsMatrix * rhsBatch[d] + (rhsBatch[d] == 1 ? 0 : index[d]);
    }
    plan.lhsMatrix.push_back(lhsMatrix);
    plan.rhsMatrix.push_back(rhsMatrix);
    for (size_t d = batchRank; d-- > 0;) {
      if (++index[d] < batch[d]) break;
      index[d] = 0;
    }
  }
  if (range && ElementCount(out) > 0) {
    if (std::unique_ptr<Step> step = PrepareByteMatMul(context, plan, *range)) return step;
  }
  context.RequestScratch(IntegerMatMulStep::ScratchBytes(plan, requantized));
  const ValueInfo& right = context.Input(static_cast<size_t>(o.b));
  const ValueInfo* rightZero = Has(context, o.bZero) ? &ShapeInfo(context, o.bZero) : nullptr;
  if (!right.constant || (rightZero && !rightZero->constant) || ElementCount(out) == 0) {
    return std::make_unique<IntegerMatMulStep>(std::move(plan), o, range, nullptr, nullptr);
  }
  const TensorView rightValues = ViewOf(*right.constant);
  const TensorView rightZeros = rightZero ? ViewOf(*rightZero->constant) : TensorView{};
  return std::make_unique<IntegerMatMulStep>(std::move(plan), o, range, &rightValues,
                                             rightZero ? &rightZeros : nullptr);
}

}  // namespace

std::unique_ptr<Step> PrepareQLinearMatMul(PrepareContext& context) {
  return PrepareIntegerMatMul(context, kQLinear);
}

std::unique_ptr<Step> PrepareMatMulInteger(PrepareContext& context) {
  return PrepareIntegerMatMul(context, kInteger);
}

}  // namespace ns_qim::runtime
