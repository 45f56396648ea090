// The activations that the engine's own kernels compute, as the interval that results are clamped
// to.
#pragma once

#include <optional>

#include "graph/layer.h"

namespace ns_qim {

struct Clamp {
  float low = -__builtin_inff();
  float high = __builtin_inff();
};

// The clamp that stands for the layer's fused activation, or nothing for an activation that is
// not a clamp.
inline std::optional<Clamp> ClampOf(const Conv2dLayer& conv) {
  if (!conv.fusedActivation) return Clamp{};
  switch (conv.activationType) {
    case ACTIVATION_None:
      return Clamp{};
    case ACTIVATION_ReLU:
      return Clamp{.low = 0};
    case ACTIVATION_ReLU6:
      return Clamp{.low = 0, .high = 6};
    default:
      return std::nullopt;
  }
}

}  // namespace ns_qim
