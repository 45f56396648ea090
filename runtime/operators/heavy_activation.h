// The activation functions that recurrent layers name in their `activations` attribute.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/operator.h"

namespace ns_qim::runtime {

enum class ActivationKind : uint8_t {
  RELU,
  TANH,
  SIGMOID,
  AFFINE,
  LEAKY_RELU,
  THRESHOLDED_RELU,
  SCALED_TANH,
  HARD_SIGMOID,
  ELU,
  SOFTSIGN,
  SOFTPLUS
};

struct Activation {
  ActivationKind kind = ActivationKind::TANH;
  float alpha = 0;
  float beta = 0;
};

// Reads `activations`, `activation_alpha` and `activation_beta`, or takes `defaults` (one list
// for each direction) where the node names none.
std::vector<Activation> ReadActivations(const PrepareContext& context,
                                        std::span<const std::string_view> defaults,
                                        int64_t directions);

// Applies the function in place, first bounding its inputs to [-clip, clip] when clip > 0.
void Activate(const Activation& activation, float clip, float* values, int64_t count);

}  // namespace ns_qim::runtime
