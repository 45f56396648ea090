// Gemm and MatMul as the library's matrix product. Constant weights are converted at load into
// the layout that its kernels read fastest; Gemm's alpha scales them there, and beta its constant
// C, which becomes the bias.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnnl/load_turn.h"
#include "dnnl/primitive_context.h"
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/eltwise.h"
#include "runtime/dnnl/gelu.h"
#include "runtime/dnnl/node_window.h"

namespace ns_qim::runtime {
namespace {

// The descriptor of a matrix of (rows, columns) that lies transposed in memory if `transposed`.
Desc MatrixDesc(int64_t rows, int64_t columns, bool transposed) {
  return {
      {rows, columns}, dnnl::memory::data_type::f32, transposed ? Dims{1, rows} : Dims{columns, 1}};
}

Desc WithFormat(const Desc& desc, Format format) { return FloatDesc(desc.dims(), format); }

// The layout of constant weights (K, N). Where each row is a multiple of 2 KB, the rows that the
// library's kernels read together fall into the same sets of the cache: measured on one AVX2 core,
// 64 rows by weights of 256 to 2048 rows and 512, 1024 or 2048 columns ran at 45 to 65 GFLOP/s
// where 768 or 1000 columns ran at 92 to 98, and rows longer by 16 floats brought the former to
// 97 to 100. Other weights go in the layout of the library's choice.
Desc ConstantWeightsDesc(const Desc& given) {
  constexpr int64_t kAliasingColumns = 512;
  constexpr int64_t kRowPadding = 16;
  const Dims dims = given.dims();
  if (dims.size() != 2 || dims[1] % kAliasingColumns != 0) return WithFormat(given, Format::any);
  return {dims, dnnl::memory::data_type::f32, Dims{dims[1] + kRowPadding, 1}};
}

struct Product {
  Desc source;
  Desc weights;
  Desc result;
  std::optional<Floats> constantWeights = std::nullopt;  // Else input 1, as it lies.
  // Gemm's C, scaled by beta: as the bias where it is one row, else added to the result.
  Desc addend{};
  std::vector<float> constantAddend{};  // Empty where C is read at run time, as input 2.
};

bool IsBias(const Product& product) {
  return !product.addend.is_zero() && !product.constantAddend.empty() &&
         product.addend.dims()[0] == 1;
}

dnnl::primitive_attr PostOps(const Product& product, const std::vector<Eltwise>& activations) {
  dnnl::post_ops operations;
  if (!product.addend.is_zero() && !IsBias(product)) {
    operations.append_binary(dnnl::algorithm::binary_add, product.addend);
  }
  for (const Eltwise& activation : activations) {
    operations.append_eltwise(1.0f, activation.algorithm, activation.alpha, activation.beta);
  }
  dnnl::primitive_attr attributes = PrimitiveContext::Attributes();
  attributes.set_post_ops(operations);
  return attributes;
}

// A product of rows by a constant matrix is a 1 x 1 convolution over as many positions, whose
// channels lie last: the source and the result keep their row-major layout. The library's direct
// kernel for it reads weights blocked once at load, where its matrix product repacks them on
// every run: measured on one AVX2 core, 64 rows by weights of 256 x 768, 256 x 2048 and
// 2048 x 256 took 0.256, 0.695 and 0.693 ms as a convolution and 0.273, 0.72 and 0.765 as a
// product, 197 rows by 768 x 3072 9.8 and 19.8, and 1 to 32 rows 5 to 40 % less. Returns no
// builder where the product has some other form or the library has another kernel for it.
std::optional<StepBuilder> DescribeAsConvolution(const Product& product,
                                                 const std::vector<Eltwise>& activations,
                                                 std::string* implementation) {
  constexpr std::string_view kDirectKernel = "jit_1x1";
  const Dims sourceDims = product.source.dims();
  if (!product.constantWeights || sourceDims.size() != 2 ||
      (!product.addend.is_zero() && !IsBias(product))) {
    return std::nullopt;
  }
  const int64_t rows = sourceDims[0];
  const int64_t depth = sourceDims[1];
  const int64_t columns = product.weights.dims()[1];
  if (product.source != FloatDesc({rows, depth}, Format::ab) ||
      product.result != FloatDesc({rows, columns}, Format::ab)) {
    return std::nullopt;
  }
  // The weights (depth, columns) as the convolution's (columns, depth, 1, 1), wherever they lie.
  const auto& strides = product.weights.data.format_desc.blocking.strides;
  const Desc givenWeights({columns, depth, 1, 1}, dnnl::memory::data_type::f32,
                          Dims{strides[1], strides[0], 1, 1});
  const Desc source = FloatDesc({1, depth, 1, rows}, Format::nhwc);
  const Desc result = FloatDesc({1, columns, 1, rows}, Format::nhwc);
  const Desc bias = IsBias(product) ? FloatDesc({columns}, Format::x) : Desc();
  const dnnl::convolution_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference,
       dnnl::algorithm::convolution_direct,
       source,
       FloatDesc({columns, depth, 1, 1}, Format::any),
       bias,
       result,
       {1, 1},
       {0, 0},
       {0, 0}},
      PostOps(product, activations), SharedEngine(), /*allow_empty=*/true);
  if (!descriptor || !std::string_view(descriptor.impl_info_str()).starts_with(kDirectKernel)) {
    return std::nullopt;
  }
  if (implementation) *implementation = descriptor.impl_info_str();
  StepBuilder builder;
  StepBuilder::Arguments arguments{
      {DNNL_ARG_SRC, InputPlace(0)},
      {DNNL_ARG_WEIGHTS,
       builder.Converted(givenWeights, *product.constantWeights, descriptor.weights_desc())},
      {DNNL_ARG_DST, OutputPlace(0)}};
  if (!bias.is_zero()) {
    arguments.emplace_back(DNNL_ARG_BIAS,
                           builder.Converted(bias, Floats(product.constantAddend), bias));
  }
  builder.Add(descriptor, arguments);
  return builder;
}

// Weights that are constant go in the layout of the library's choice; others as they lie. The
// activations follow the product as post-ops of its kernel.
StepBuilder DescribeProduct(const Product& product, const std::vector<Eltwise>& activations,
                            std::string* implementation) {
  if (std::optional<StepBuilder> convolution =
          DescribeAsConvolution(product, activations, implementation)) {
    return std::move(*convolution);
  }
  const bool hasAddend = !product.addend.is_zero();
  const bool isBias = IsBias(product);
  const dnnl::primitive_attr attributes = PostOps(product, activations);
  const Desc weights =
      product.constantWeights ? ConstantWeightsDesc(product.weights) : product.weights;
  const dnnl::matmul::primitive_desc descriptor(
      {product.source, weights, isBias ? product.addend : Desc(), product.result}, attributes,
      SharedEngine(), /*allow_empty=*/true);
  RequireFastKernel(descriptor);
  if (implementation) *implementation = descriptor.impl_info_str();

  StepBuilder builder;
  StepBuilder::Arguments arguments{
      {DNNL_ARG_SRC, InputPlace(0)},
      {DNNL_ARG_WEIGHTS,
       product.constantWeights
           ? builder.Converted(product.weights, *product.constantWeights, descriptor.weights_desc())
           : InputPlace(1)},
      {DNNL_ARG_DST, OutputPlace(0)}};
  if (hasAddend) {
    const Place addend =
        product.constantAddend.empty()
            ? InputPlace(2)
            : builder.Converted(product.addend, Floats(product.constantAddend), product.addend);
    arguments.emplace_back(
        isBias ? DNNL_ARG_BIAS : DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, addend);
  }
  builder.Add(descriptor, arguments);
  return builder;
}

// GELU costs the library's kernels more than a pass of our own over the written result.
bool IsOwnGelu(const Eltwise& activation) {
  return activation.algorithm == dnnl::algorithm::eltwise_gelu_erf && HasOwnGelu();
}

// The product with the activations before the first of our own as its post-ops, and the rest in
// place on its result.
StepBuilder Describe(const Product& product, const std::vector<Eltwise>& activations,
                     std::string* implementation = nullptr) {
  const auto own = std::ranges::find_if(activations, IsOwnGelu);
  StepBuilder builder =
      DescribeProduct(product, std::vector<Eltwise>(activations.begin(), own), implementation);
  const int64_t count = ElementCount(Shape(product.result.dims()));
  for (auto activation = own; activation != activations.end(); ++activation) {
    if (IsOwnGelu(*activation)) {
      builder.AddPlain({OutputPlace(0)}, [count](std::span<std::byte* const> addresses) {
        float* values = reinterpret_cast<float*>(addresses[0]);
        Gelu(values, values, count);
      });
      continue;
    }
    const Desc row = RowMajorDesc({count});
    const dnnl::eltwise_forward::primitive_desc descriptor(
        {dnnl::prop_kind::forward_inference, activation->algorithm, row, activation->alpha,
         activation->beta},
        PrimitiveContext::Attributes(), SharedEngine());
    builder.Add(descriptor, {{DNNL_ARG_SRC, OutputPlace(0)}, {DNNL_ARG_DST, OutputPlace(0)}});
  }
  return builder;
}

// A product that also computes, as it writes, an addition of a constant row after it (as its
// bias) and activations after that, where it is offered them. Each is taken only where the
// kernel stays the one chosen for the bare product and needs no more scratch memory: another
// kernel could be slower than the separate steps.
class MatrixStep final : public Step {
 public:
  MatrixStep(Product product, PrepareContext& context) : product(std::move(product)) {
    ownInputs = context.InputCount();
    StepBuilder builder = Describe(this->product, {}, &implementation);
    scratchBytes = builder.ScratchBytes();
    for (size_t i = 0; i < context.InputCount(); ++i) {
      inputCounts.push_back(context.HasInput(i) ? ElementCount(context.Input(i).shape) : -1);
    }
    built = builder.Build(context);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    built->Run(inputs, outputs, scratch);
  }
  bool ReadsAtRun(size_t input) const override {
    return input < ownInputs && built->ReadsAtRun(input);
  }

  bool Absorb(PrepareContext& next, size_t operand) override {
    try {
      if (next.OutputCount() != 1 || ElementCount(next.DeclaredShape(0)) != ResultCount()) {
        return false;
      }
      Product grown = product;
      std::vector<Eltwise> activations = this->activations;
      if (const std::optional<Eltwise> eltwise = EltwiseOf(next)) {
        // A second clip would run with the first one's bounds in this library.
        const bool clips = eltwise->algorithm == dnnl::algorithm::eltwise_clip;
        if (clips && std::ranges::any_of(activations, [](const Eltwise& e) {
              return e.algorithm == dnnl::algorithm::eltwise_clip;
            })) {
          return false;
        }
        activations.push_back(*eltwise);
      } else if (!TakeBias(next, operand, grown)) {
        return false;
      }
      // Chosen under the claim's conditions, so that Finish builds this very kernel.
      const SingleThreadScope singleThread;
      const LoadTurn turn;
      std::string name;
      StepBuilder builder = Describe(grown, activations, &name);
      if (name != implementation || builder.ScratchBytes() > scratchBytes) return false;
      product = std::move(grown);
      this->activations = std::move(activations);
      for (size_t i = 0; i < next.InputCount(); ++i) {
        if (i != operand)
          inputCounts.push_back(next.HasInput(i) ? ElementCount(next.Input(i).shape) : -1);
      }
      absorbed = std::move(builder);
      return true;
    } catch (const dnnl::error&) {
      return false;
    } catch (const std::runtime_error&) {
      return false;  // Unsupported too: the node keeps its step.
    }
  }

  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    if (absorbed) {
      FinishWithLibrary([&] { built = absorbed->Build(inputCounts, {ResultCount()}); });
      absorbed.reset();
    }
    built->Finish(inputs, outputs);
  }

 private:
  int64_t ResultCount() const { return ElementCount(Shape(product.result.dims())); }

  // An Add, before any activation, of the product and a constant that varies along the last axis
  // alone becomes the bias, where the product has none yet.
  bool TakeBias(const PrepareContext& next, size_t operand, Product& grown) const {
    if (next.OpType() != "Add" || next.InputCount() != 2 || !activations.empty() ||
        !grown.addend.is_zero()) {
      return false;
    }
    const size_t other = 1 - operand;
    const ValueInfo& info = next.Input(other);
    const Dims dims = grown.result.dims();
    const int64_t columns = dims.back();
    if (!info.constant || info.type != DataType::FLOAT || info.shape.empty() ||
        info.shape.size() > dims.size() || info.shape.back() != columns ||
        ElementCount(info.shape) != columns || next.DeclaredShape(0).back() != columns) {
      return false;
    }
    const float* values = ConstantFloats(next, other);
    Dims biasDims(dims.size(), 1);
    biasDims.back() = columns;
    grown.addend = OperandDesc(Shape(biasDims.begin(), biasDims.end()));
    grown.constantAddend.assign(values, values + columns);
    return true;
  }

  Product product;
  std::vector<Eltwise> activations;
  std::vector<int64_t> inputCounts;
  size_t ownInputs = 0;
  std::string implementation;
  size_t scratchBytes = 0;
  // Described for all that it has taken in, once it has taken in anything, so that finishing
  // does not search the library's kernels for it again.
  std::optional<StepBuilder> absorbed;
  std::unique_ptr<Step> built;
};

std::unique_ptr<Step> Build(PrepareContext& context, Product product) {
  return std::make_unique<MatrixStep>(std::move(product), context);
}

const float* ConstantOrNull(const PrepareContext& context, size_t index) {
  return context.Input(index).constant ? ConstantFloats(context, index) : nullptr;
}

std::optional<Floats> ConstantWeights(const PrepareContext& context) {
  if (const float* values = ConstantOrNull(context, 1)) return Floats(values);
  return std::nullopt;
}

// Y = alpha * A' B' + beta * C, A' (M, K), B' (K, N); C broadcasts to (M, N).
std::unique_ptr<Step> ClaimGemm(PrepareContext& context) {
  const Shape& a = context.Input(0).shape;
  const Shape& b = context.Input(1).shape;
  if (a.size() != 2 || b.size() != 2) PrepareContext::Refuse("Gemm takes matrices");
  const bool transA = context.Int("transA", 0) != 0;
  const bool transB = context.Int("transB", 0) != 0;
  const int64_t m = transA ? a[1] : a[0];
  const int64_t k = transA ? a[0] : a[1];
  const int64_t n = transB ? b[0] : b[1];
  RequireShape((transB ? b[1] : b[0]) == k && context.DeclaredShape(0) == Shape{m, n},
               "the matrices do not fit");
  const float alpha = context.Float("alpha", 1.0f);
  const float beta = context.Float("beta", 1.0f);

  Product product{.source = MatrixDesc(m, k, transA),
                  .weights = MatrixDesc(k, n, transB),
                  .result = MatrixDesc(m, n, false),
                  .constantWeights = ConstantWeights(context)};
  if (alpha != 1.0f) {
    if (!product.constantWeights) PrepareContext::Refuse("alpha on weights unknown at load");
    const float* values = product.constantWeights->Data();
    std::vector<float> scaled(values, values + k * n);
    for (float& value : scaled) value *= alpha;
    product.constantWeights = Floats(std::move(scaled));
  }
  if (!context.HasInput(2) || beta == 0.0f) return Build(context, std::move(product));

  Shape c = context.Input(2).shape;
  if (c.size() > 2) PrepareContext::Refuse("C has too many axes");
  c.insert(c.begin(), 2 - c.size(), 1);
  const float* values = ConstantOrNull(context, 2);
  if (!values) {
    // Added as it lies: the library broadcasts a row or a scalar, not a column.
    if (beta != 1.0f || (c[0] != 1 && c[1] == 1 && n != 1)) {
      PrepareContext::Refuse("this C unknown at load is left to the plain operator");
    }
    product.addend = OperandDesc(c);
    return Build(context, std::move(product));
  }
  // A constant C is spread to a row or the whole result, and scaled.
  const Shape spread{c[0] == 1 ? 1 : m, n};
  product.addend = OperandDesc(spread);
  product.constantAddend.resize(ElementCount(spread));
  for (int64_t row = 0; row < spread[0]; ++row) {
    for (int64_t column = 0; column < n; ++column) {
      product.constantAddend[row * n + column] =
          beta * values[(c[0] == 1 ? 0 : row) * c[1] + (c[1] == 1 ? 0 : column)];
    }
  }
  return Build(context, std::move(product));
}

// Numpy's product: (..., M, K) by (..., K, N), batches broadcast; a vector on either side gains
// an axis that the result then drops.
std::unique_ptr<Step> ClaimMatMul(PrepareContext& context) {
  Shape a = context.Input(0).shape;
  Shape b = context.Input(1).shape;
  if (a.empty() || b.empty()) PrepareContext::Refuse("MatMul of a scalar");
  if (a.size() == 1) a.insert(a.begin(), 1);
  if (b.size() == 1) b.push_back(1);
  const size_t rank = std::max(a.size(), b.size());
  a.insert(a.begin(), rank - a.size(), 1);
  b.insert(b.begin(), rank - b.size(), 1);
  Shape result(rank);
  for (size_t axis = 0; axis + 2 < rank; ++axis) {
    RequireShape(a[axis] == b[axis] || a[axis] == 1 || b[axis] == 1, "the batches do not fit");
    result[axis] = std::max(a[axis], b[axis]);
  }
  RequireShape(a[rank - 1] == b[rank - 2], "the matrices do not fit");
  result[rank - 2] = a[rank - 2];
  result[rank - 1] = b[rank - 1];
  RequireShape(ElementCount(context.DeclaredShape(0)) == ElementCount(result),
               "the result does not have the product's shape");
  // By one matrix for every batch, the rows of all batches lie one after another in both the
  // source and the result: one product of them all keeps the kernel's blocks full, where a
  // product per batch would hand it a few rows at a time.
  if (std::all_of(b.begin(), b.end() - 2, [](int64_t extent) { return extent == 1; })) {
    const int64_t rows = ElementCount(a) / a[rank - 1];
    a = {rows, a[rank - 1]};
    b = {b[rank - 2], b[rank - 1]};
    result = {rows, result[rank - 1]};
  }
  const Product product{.source = OperandDesc(a),
                        .weights = OperandDesc(b),
                        .result = OperandDesc(result),
                        .constantWeights = ConstantWeights(context)};
  return Build(context, product);
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  for (size_t i = 0; i < context.InputCount(); ++i) {
    if (context.HasInput(i) && context.Input(i).type != DataType::FLOAT) {
      PrepareContext::Refuse("only FLOAT products are claimed");
    }
  }
  return context.OpType() == "Gemm" ? ClaimGemm(context) : ClaimMatMul(context);
}

}  // namespace

std::unique_ptr<Step> ClaimMatrixProduct(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
