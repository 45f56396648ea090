// Smooth activations of newer networks: Gelu (opset 20) and Mish (opset 18).
//
// Both are computed in double and rounded once, so that their steep middle keeps the accuracy of
// the float result.
#include <cmath>
#include <numbers>
#include <string>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

// x times the normal distribution's integral up to x, or its tanh approximation.
struct Gelu {
  static constexpr bool kIntegers = false;
  bool approximate = false;
  static Gelu FromNode(const PrepareContext& node) {
    const std::string form = node.String("approximate", "none");
    if (form != "none" && form != "tanh") {
      PrepareContext::Refuse("approximate '" + form + "' is not supported");
    }
    return {form == "tanh"};
  }
  float operator()(float value) const {
    const auto x = static_cast<double>(value);
    if (approximate) {
      const double inner = std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x);
      return static_cast<float>(0.5 * x * (1 + std::tanh(inner)));
    }
    return static_cast<float>(0.5 * x * (1 + std::erf(x / std::numbers::sqrt2)));
  }
};

// x * tanh(softplus(x)); softplus is written so that it cannot overflow.
struct Mish {
  static constexpr bool kIntegers = false;
  float operator()(float value) const {
    const auto x = static_cast<double>(value);
    const double softplus = x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
    return static_cast<float>(x * std::tanh(softplus));
  }
};

constexpr OperatorEntry kOperators[] = {
    {"Gelu", PrepareUnary<Gelu>, 20},
    {"Mish", PrepareUnary<Mish>, 18},
};

}  // namespace

std::span<const OperatorEntry> SmoothOperators() { return kOperators; }

}  // namespace ns_qim::runtime
