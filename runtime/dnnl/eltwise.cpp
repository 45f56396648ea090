/*
 * Maps operator names to the library's algorithms, with the alpha and beta that each needs.
 * EltwiseOf covers the operators on one tensor and BinaryOf those on two; both return nothing for
 * a name they don't know, so callers also use them to test whether an operator is covered. Clip
 * takes a path of its own because its bounds must be gathered and checked first.
 */
#include "runtime/dnnl/eltwise.h"

#include <limits>

namespace ns_qim::runtime {
namespace {

// Clip's bounds come from inputs from opset 11 on, from attributes before.
Eltwise ClipOf(const PrepareContext& context) {
  // An absent bound stays infinite and so limits nothing: a Clip with only a minimum of 0 acts as
  // Relu.
  float low = -std::numeric_limits<float>::infinity();
  float high = std::numeric_limits<float>::infinity();
  if (context.Opset() < 11) {
    low = context.Float("min", low);
    high = context.Float("max", high);
  } else {
    for (const size_t input : {size_t{1}, size_t{2}}) {
      // Either bound may be left out by itself, so a missing minimum must not end the search for
      // the maximum.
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
  // Equal bounds get here, but NaN does not: every comparison with it is false, which the negated
  // test above turns into a refusal.
  return {dnnl::algorithm::eltwise_clip, low, high};
}

}  // namespace

std::optional<Eltwise> EltwiseOf(const PrepareContext& context) {
  using dnnl::algorithm;
  const std::string_view op = context.OpType();
  if (op == "Relu") return Eltwise{algorithm::eltwise_relu};
  // The library's relu multiplies negative values by alpha: with 0.01, -2 becomes -0.02.
  if (op == "LeakyRelu") return Eltwise{algorithm::eltwise_relu, context.Float("alpha", 0.01f)};
  if (op == "Elu") return Eltwise{algorithm::eltwise_elu, context.Float("alpha", 1.0f)};
  if (op == "Sigmoid") return Eltwise{algorithm::eltwise_logistic};
  if (op == "Tanh") return Eltwise{algorithm::eltwise_tanh};
  if (op == "HardSwish") return Eltwise{algorithm::eltwise_hardswish};
  if (op == "Swish") return Eltwise{algorithm::eltwise_swish, 1.0f};
  if (op == "Exp") return Eltwise{algorithm::eltwise_exp};
  if (op == "Log") return Eltwise{algorithm::eltwise_log};
  if (op == "Sqrt") return Eltwise{algorithm::eltwise_sqrt};
  if (op == "Abs") return Eltwise{algorithm::eltwise_abs};
  // Linear computes alpha * x + beta, so 3 becomes -1 * 3 + 0 = -3.
  if (op == "Neg") return Eltwise{algorithm::eltwise_linear, -1.0f, 0.0f};
  if (op == "Softplus") return Eltwise{algorithm::eltwise_soft_relu};
  if (op == "Clip") return ClipOf(context);
  if (op == "Gelu") {
    const bool tanh = context.String("approximate", "none") == "tanh";
    return Eltwise{tanh ? algorithm::eltwise_gelu_tanh : algorithm::eltwise_gelu_erf};
  }
  return std::nullopt;
}

// The flag tells whether the operands may trade places, which ClaimBinary does when the first one
// broadcasts; Sub and Div would change their result. Sum may have any number of inputs, so the
// caller has to check that there are two.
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

}  // namespace ns_qim::runtime
