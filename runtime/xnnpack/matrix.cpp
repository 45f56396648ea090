// Gemm and MatMul whose second operand is known at load, as XNNPACK's fully connected operator:
// each row of the first operand times constant weights, plus a constant bias.
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

xnn_status BindFullyConnected(xnn_operator_t op, const Extents& extents,
                              std::span<const TensorView> inputs,
                              std::span<const TensorView> outputs) {
  return xnn_setup_fully_connected_nc_f32(op, extents.batch, inputs[0].Data<const float>(),
                                          outputs[0].Data<float>(), nullptr);
}

// `weights` holds a row of `inputs` values for each output, or with `inputMajor` a row of
// `outputs` values for each input; `bias` one value for each output or none. XNNPACK packs both
// into its own layout, so a graph's weights are handed over without a copy of their own.
std::unique_ptr<Step> FullyConnected(size_t rows, size_t inputs, size_t outputs,
                                     const float* weights, bool inputMajor,
                                     const std::vector<float>& bias) {
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_fully_connected_nc_f32(
      inputs, outputs, inputs, outputs, weights, bias.empty() ? nullptr : bias.data(), -kUnbounded,
      kUnbounded, inputMajor ? XNN_FLAG_TRANSPOSE_WEIGHTS : 0, &op);
  return BoundStep(Created(status, op), BindFullyConnected, {.batch = rows}, rows * inputs,
                   rows * outputs);
}

bool Claimable(const PrepareContext& context) {
  return Ready() && FloatInputs(context) && !AllInputsConstant(context) &&
         !context.Input(0).constant && Constant(context, 1);
}

}  // namespace

// alpha scales the weights and beta the bias, which costs a rounding of each product at most.
std::unique_ptr<Step> ClaimGemm(PrepareContext& context) {
  if (!Claimable(context) || context.Int("transA", 0) != 0) return nullptr;
  const Shape& a = context.Input(0).shape;
  const Tensor& b = *Constant(context, 1);
  const int64_t transposed = context.Int("transB", 0);
  if (a.size() != 2 || b.shape.size() != 2 || (transposed != 0 && transposed != 1)) {
    return nullptr;
  }
  const int64_t rows = a[0], inputs = a[1];
  const int64_t outputs = transposed ? b.shape[0] : b.shape[1];
  if ((transposed ? b.shape[1] : b.shape[0]) != inputs) return nullptr;

  const float alpha = context.Float("alpha", 1.0f), beta = context.Float("beta", 1.0f);
  const float* weights = b.Data<float>();
  std::vector<float> scaled;
  if (alpha != 1) {
    scaled.resize(static_cast<size_t>(outputs * inputs));
    for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = alpha * weights[i];
    weights = scaled.data();
  }

  std::vector<float> bias;
  if (context.HasInput(2)) {
    const Tensor* c = Constant(context, 2);
    if (!c) return nullptr;
    // One value for all, or one for each output; a bias that varies by row is not one.
    const int64_t count = c->Count();
    const bool perOutput = count == outputs && (c->shape.size() < 2 || c->shape[0] == 1) &&
                           (c->shape.empty() || c->shape.back() == outputs);
    if (count != 1 && !perOutput) return nullptr;
    bias.resize(static_cast<size_t>(outputs));
    for (int64_t o = 0; o < outputs; ++o) bias[o] = beta * c->Data<float>()[count == 1 ? 0 : o];
  }
  return FullyConnected(rows, inputs, outputs, weights, transposed == 0, bias);
}

// The second operand is a matrix or a vector; the first is any stack of rows.
std::unique_ptr<Step> ClaimMatMul(PrepareContext& context) {
  if (!Claimable(context)) return nullptr;
  const Shape& a = context.Input(0).shape;
  const Tensor& b = *Constant(context, 1);
  if (a.empty() || b.shape.empty() || b.shape.size() > 2) return nullptr;
  const int64_t inputs = a.back();
  const int64_t outputs = b.shape.size() == 2 ? b.shape[1] : 1;
  if (b.shape[0] != inputs) return nullptr;

  const size_t rows = static_cast<size_t>(ElementCount(a) / inputs);
  return FullyConnected(rows, static_cast<size_t>(inputs), static_cast<size_t>(outputs),
                        b.Data<float>(), true, {});
}

}  // namespace ns_qim::runtime::xnnpack
