// Functions of one element, and Softmax. The element-wise steps take any layout: they run over
// all elements as one row.
#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/sigmoid_rows.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr xnn_status kDeclined = xnn_status_unsupported_parameter;

template <auto setup>
xnn_status BindRows(xnn_operator_t op, const Extents& extents, std::span<const TensorView> inputs,
                    std::span<const TensorView> outputs) {
  return setup(op, extents.batch, inputs[0].Data<const float>(), outputs[0].Data<float>(), nullptr);
}

// Each element is a row of one channel, and XNNPACK runs rows that follow each other as one.
template <auto create>
xnn_status Single(const PrepareContext& /*context*/, xnn_operator_t* op) {
  return create(1, 1, 1, 0, op);
}

xnn_status Clamp(xnn_operator_t* op, float low, float high) {
  return xnn_create_clamp_nc_f32(1, 1, 1, low, high, 0, op);
}

// A scalar known at load: an optional input, or an attribute before opset 11.
std::optional<float> Bound(const PrepareContext& context, size_t index, std::string_view name,
                           float fallback) {
  if (context.Opset() < 11) return context.Float(name, fallback);
  if (!context.HasInput(index)) return fallback;
  const Tensor* value = Constant(context, index);
  if (!value || value->Count() != 1) return std::nullopt;
  return value->Data<float>()[0];
}

// The single value of a constant input, or nothing.
std::optional<float> Scalar(const PrepareContext& context, size_t index) {
  const Tensor* value = Constant(context, index);
  if (!value || value->Count() != 1) return std::nullopt;
  return value->Data<float>()[0];
}

struct Function {
  std::string_view name;
  // Fails where XNNPACK does not compute what the node asks for.
  xnn_status (*create)(const PrepareContext& context, xnn_operator_t* op);
  Bind bind;
};

constexpr Function kFunctions[] = {
    {"Relu", [](const PrepareContext&, xnn_operator_t* op) { return Clamp(op, 0.0f, kUnbounded); },
     BindRows<xnn_setup_clamp_nc_f32>},
    {"Clip",
     [](const PrepareContext& context, xnn_operator_t* op) {
       const auto low = Bound(context, 1, "min", std::numeric_limits<float>::lowest());
       const auto high = Bound(context, 2, "max", std::numeric_limits<float>::max());
       return low && high ? Clamp(op, *low, *high) : kDeclined;
     },
     BindRows<xnn_setup_clamp_nc_f32>},
    {"LeakyRelu",
     [](const PrepareContext& context, xnn_operator_t* op) {
       return xnn_create_leaky_relu_nc_f32(1, 1, 1, context.Float("alpha", 0.01f), 0, op);
     },
     BindRows<xnn_setup_leaky_relu_nc_f32>},
    // One slope for all elements; a slope for each channel would depend on the layout.
    {"PRelu",
     [](const PrepareContext& context, xnn_operator_t* op) {
       const std::optional<float> slope = Scalar(context, 1);
       return slope ? xnn_create_leaky_relu_nc_f32(1, 1, 1, *slope, 0, op) : kDeclined;
     },
     BindRows<xnn_setup_leaky_relu_nc_f32>},
    {"Elu",
     [](const PrepareContext& context, xnn_operator_t* op) {
       return xnn_create_elu_nc_f32(1, 1, 1, context.Float("alpha", 1.0f), 0, op);
     },
     BindRows<xnn_setup_elu_nc_f32>},
    {"Pow",
     [](const PrepareContext& context, xnn_operator_t* op) {
       return Scalar(context, 1) == 2.0f ? xnn_create_square_nc_f32(1, 1, 1, 0, op) : kDeclined;
     },
     BindRows<xnn_setup_square_nc_f32>},
    {"HardSwish", Single<xnn_create_hardswish_nc_f32>, BindRows<xnn_setup_hardswish_nc_f32>},
    {"Abs", Single<xnn_create_abs_nc_f32>, BindRows<xnn_setup_abs_nc_f32>},
    {"Neg", Single<xnn_create_negate_nc_f32>, BindRows<xnn_setup_negate_nc_f32>},
    {"Floor", Single<xnn_create_floor_nc_f32>, BindRows<xnn_setup_floor_nc_f32>},
    {"Ceil", Single<xnn_create_ceiling_nc_f32>, BindRows<xnn_setup_ceiling_nc_f32>},
    {"Sqrt", Single<xnn_create_square_root_nc_f32>, BindRows<xnn_setup_square_root_nc_f32>},
    // Halves to even, as the node does.
    {"Round", Single<xnn_create_bankers_rounding_nc_f32>,
     BindRows<xnn_setup_bankers_rounding_nc_f32>},
};

bool Claimable(const PrepareContext& context) {
  return Ready() && context.HasInput(0) && FloatInputs(context) && !context.Input(0).constant;
}

// The logistic function is computed here: XNNPACK's spends more instructions on each vector to
// reach a precision that the results do not need.
class SigmoidStep final : public Step {
 public:
  explicit SigmoidStep(int64_t count) : count(count) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    SigmoidRows(inputs[0].Data<const float>(), outputs[0].Data<float>(), count);
  }

 private:
  int64_t count;
};

}  // namespace

std::optional<Bounds> ClampBounds(const PrepareContext& context) {
  if (!FloatInputs(context)) return std::nullopt;
  if (context.OpType() == "Relu") return Bounds{0.0f, kUnbounded};
  if (context.OpType() != "Clip") return std::nullopt;
  const auto low = Bound(context, 1, "min", std::numeric_limits<float>::lowest());
  const auto high = Bound(context, 2, "max", std::numeric_limits<float>::max());
  if (!low || !high) return std::nullopt;
  return Bounds{*low, *high};
}

std::unique_ptr<Step> ClaimUnary(PrepareContext& context) {
  if (context.OpType() == "Sigmoid") {
    return Claimable(context) ? std::make_unique<SigmoidStep>(ElementCount(context.Input(0).shape))
                              : nullptr;
  }
  const auto function = std::ranges::find(kFunctions, context.OpType(), &Function::name);
  if (function == std::end(kFunctions) || !Claimable(context)) return nullptr;
  xnn_operator_t op = nullptr;
  const xnn_status status = function->create(context, &op);
  const size_t count = static_cast<size_t>(ElementCount(context.Input(0).shape));
  return BoundStep(Created(status, op), function->bind, {.batch = count}, count, count);
}

// Over the last axis from opset 13; before, over all axes from `axis` on as one row.
std::unique_ptr<Step> ClaimSoftmax(PrepareContext& context) {
  if (!Claimable(context)) return nullptr;
  const Shape& shape = context.Input(0).shape;
  const int64_t rank = static_cast<int64_t>(shape.size());
  const bool lastAxisOnly = context.Opset() >= 13;
  const int64_t axis = context.Int("axis", lastAxisOnly ? -1 : 1);
  if (rank == 0 || axis < -rank || axis >= rank) return nullptr;
  const size_t first = static_cast<size_t>(axis < 0 ? axis + rank : axis);
  if (lastAxisOnly && first + 1 != shape.size()) return nullptr;

  const size_t channels = CountFrom(shape, first);
  const size_t count = static_cast<size_t>(ElementCount(shape));
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_softmax_nc_f32(channels, channels, channels, 0, &op);
  return BoundStep(Created(status, op), BindRows<xnn_setup_softmax_nc_f32>,
                   {.batch = count / channels}, count, count);
}

}  // namespace ns_qim::runtime::xnnpack
