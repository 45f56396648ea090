// Element-wise operators as the library's eltwise and binary primitives. They keep the plain
// operators' freedom of layout: an eltwise step sees its values as one row, and a binary step is
// built for both layouts that the runtime may hand it, choosing by the shapes it is given.
#include <algorithm>
#include <limits>
#include <optional>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/selected_step.h"

namespace ns_qim::runtime {
namespace {

struct Eltwise {
  dnnl::algorithm algorithm;
  float alpha = 0;
  float beta = 0;
};

// Clip's bounds come from inputs from opset 11 on, from attributes before.
Eltwise ClipOf(const PrepareContext& context) {
  float low = -std::numeric_limits<float>::infinity();
  float high = std::numeric_limits<float>::infinity();
  if (context.Opset() < 11) {
    low = context.Float("min", low);
    high = context.Float("max", high);
  } else {
    for (const size_t input : {size_t{1}, size_t{2}}) {
      if (!context.HasInput(input)) continue;
      const Tensor& bound = context.ConstantInput(input);
      if (bound.type != DataType::FLOAT || bound.Count() != 1) {
        PrepareContext::Refuse("a bound of Clip is not one FLOAT");
      }
      (input == 1 ? low : high) = *bound.Data<float>();
    }
  }
  // Where the bounds cross, the standard gives the upper; the library, another order.
  if (!(low <= high)) PrepareContext::Refuse("crossed bounds are left to the plain operator");
  return {dnnl::algorithm::eltwise_clip, low, high};
}

std::optional<Eltwise> EltwiseOf(const PrepareContext& context) {
  using dnnl::algorithm;
  const std::string_view op = context.OpType();
  if (op == "Relu") return Eltwise{algorithm::eltwise_relu};
  if (op == "LeakyRelu") return Eltwise{algorithm::eltwise_relu, context.Float("alpha", 0.01f)};
  if (op == "Elu") return Eltwise{algorithm::eltwise_elu, context.Float("alpha", 1.0f)};
  if (op == "Sigmoid") return Eltwise{algorithm::eltwise_logistic};
  if (op == "Tanh") return Eltwise{algorithm::eltwise_tanh};
  if (op == "HardSwish") return Eltwise{algorithm::eltwise_hardswish};
  if (op == "Exp") return Eltwise{algorithm::eltwise_exp};
  if (op == "Log") return Eltwise{algorithm::eltwise_log};
  if (op == "Sqrt") return Eltwise{algorithm::eltwise_sqrt};
  if (op == "Abs") return Eltwise{algorithm::eltwise_abs};
  if (op == "Neg") return Eltwise{algorithm::eltwise_linear, -1.0f, 0.0f};
  if (op == "Softplus") return Eltwise{algorithm::eltwise_soft_relu};
  if (op == "Clip") return ClipOf(context);
  return std::nullopt;
}

std::unique_ptr<Step> ClaimUnary(PrepareContext& context) {
  const std::optional<Eltwise> eltwise = EltwiseOf(context);
  const ValueInfo& input = context.Input(0);
  if (!eltwise || input.type != DataType::FLOAT) return nullptr;
  // Any layout will do: the values are one row.
  const Desc row = RowMajorDesc({ElementCount(input.shape)});
  const dnnl::eltwise_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, eltwise->algorithm, row, eltwise->alpha, eltwise->beta},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  if (IsReference(descriptor)) PrepareContext::Refuse("oneDNN has no fast kernel for it");
  StepBuilder builder;
  builder.Add(descriptor, {{DNNL_ARG_SRC, InputPlace(0)}, {DNNL_ARG_DST, OutputPlace(0)}});
  return builder.Build(context);
}

struct Binary {
  dnnl::algorithm algorithm;
  bool commutes;
};

std::optional<Binary> BinaryOf(std::string_view op) {
  using dnnl::algorithm;
  if (op == "Add" || op == "Sum") return Binary{algorithm::binary_add, true};
  if (op == "Mul") return Binary{algorithm::binary_mul, true};
  if (op == "Max") return Binary{algorithm::binary_max, true};
  if (op == "Min") return Binary{algorithm::binary_min, true};
  if (op == "Sub") return Binary{algorithm::binary_sub, false};
  if (op == "Div") return Binary{algorithm::binary_div, false};
  return std::nullopt;
}

Shape WithLeadingOnes(Shape shape, size_t rank) {
  shape.insert(shape.begin(), rank - shape.size(), 1);
  return shape;
}

// The library broadcasts its second source only: the first must have the result's shape.
std::unique_ptr<Step> ClaimBinary(PrepareContext& context) {
  const std::optional<Binary> binary = BinaryOf(context.OpType());
  if (!binary || context.InputCount() != 2) return nullptr;
  const Shape result = context.DeclaredShape(0);
  const size_t rank = result.size();
  Shape shapes[2];
  for (const size_t i : {size_t{0}, size_t{1}}) {
    if (context.Input(i).type != DataType::FLOAT) return nullptr;
    shapes[i] = WithLeadingOnes(context.Input(i).shape, rank);
  }
  const bool swapped = shapes[0] != result;
  if (swapped && (!binary->commutes || shapes[1] != result)) {
    PrepareContext::Refuse("a first operand that broadcasts is left to the plain operator");
  }

  std::vector<LayoutChoice> choices;
  for (const Layout layout : {Layout::ROW_MAJOR, Layout::CHANNELS_LAST}) {
    if (layout == Layout::CHANNELS_LAST && rank < 3) continue;
    const dnnl::binary::primitive_desc descriptor(
        {binary->algorithm, OperandDesc(shapes[swapped ? 1 : 0], layout),
         OperandDesc(shapes[swapped ? 0 : 1], layout), OperandDesc(result, layout)},
        PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
    if (IsReference(descriptor)) PrepareContext::Refuse("oneDNN has no fast kernel for it");
    StepBuilder builder;
    builder.Add(descriptor, {{DNNL_ARG_SRC_0, InputPlace(swapped ? 1 : 0)},
                             {DNNL_ARG_SRC_1, InputPlace(swapped ? 0 : 1)},
                             {DNNL_ARG_DST, OutputPlace(0)}});
    choices.push_back({PhysicalShapes({shapes[0], shapes[1]}, layout),
                       PhysicalShapes({result}, layout), builder.Build(context)});
  }
  return SelectByShapes(std::move(choices));
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  if (BinaryOf(context.OpType())) return ClaimBinary(context);
  return ClaimUnary(context);
}

}  // namespace

std::unique_ptr<Step> ClaimElementwise(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
