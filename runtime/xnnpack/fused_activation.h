// The activations that our own convolution steps take in: a Relu or Clip bounds the results, and
// a HardSwish after them takes the bounded values.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <optional>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {

struct FusedActivation {
  float low = -kUnbounded, high = kUnbounded;
  bool hardSwish = false;

  // Whether the results are left as they are computed.
  bool Identity() const { return !hardSwish && low == -kUnbounded && high == kUnbounded; }

  // Takes in the node `next` reading the step's result as operand `operand`, if it can.
  bool Absorb(const PrepareContext& next, size_t operand) {
    if (operand != 0 || next.OutputCount() != 1 || hardSwish) return false;
    if (next.OpType() == "HardSwish") {
      if (!FloatInputs(next)) return false;
      hardSwish = true;
      return true;
    }
    const std::optional<Bounds> bounds = ClampBounds(next);
    if (!bounds) return false;
    // One clamp after another is a clamp to where their ranges meet.
    const float newLow = std::max(low, bounds->low), newHigh = std::min(high, bounds->high);
    if (!(newLow < newHigh)) return false;
    low = newLow;
    high = newHigh;
    return true;
  }
};

// The same on four lanes, held in registers along a row. A step that knows it has no bounds to
// apply may say so with `kBounded`, which leaves the values as they are, and one whose upper
// bound is infinite, as a ReLU's, with `kUpper`.
template <bool kHardSwish, bool kBounded = true, bool kUpper = true>
struct ActivationLanes {
  float32x4_t low, high;

  explicit ActivationLanes(const FusedActivation& activation)
      : low(vdupq_n_f32(activation.low)), high(vdupq_n_f32(activation.high)) {}

  float32x4_t operator()(float32x4_t value) const {
    if constexpr (kBounded) value = vmaxq_f32(value, low);
    if constexpr (kBounded && kUpper) value = vminq_f32(value, high);
    if constexpr (!kHardSwish) return value;
    // x * clamp(x / 6 + 1 / 2, 0, 1).
    const float32x4_t gate = vfmaq_f32(vdupq_n_f32(0.5f), value, vdupq_n_f32(1.0f / 6.0f));
    return vmulq_f32(value, vminq_f32(vmaxq_f32(gate, vdupq_n_f32(0.0f)), vdupq_n_f32(1.0f)));
  }
};

}  // namespace ns_qim::runtime::xnnpack
