// The 1 x 1 product's whole tiles, written in assembly: five or four pixels by sixteen (or, at
// the end of the outputs, eight) outputs over a depth that is a multiple of four, walked down the
// pixels inside one call for each block of outputs, so that a tile costs its loads, its
// multiply-adds and its stores and little else.
#pragma once

#include <cstdint>

#include "runtime/xnnpack/fused_activation.h"

namespace ns_qim::runtime::xnnpack {

inline constexpr int64_t kProductLanes = 4;
inline constexpr int64_t kProductBlock = 4 * kProductLanes;  // Outputs of a tile.

// The sizes of the product, copied out of the step so that NEON stores, which may write
// anything, do not make the compiler read them again.
struct Product {
  const float* weights;  // By block of 16 outputs, then by input channel, then by output.
  const float* bias;     // One an output, rounded up to a block.
  int64_t inputs, outputs;
  FusedActivation activation;
};

// What a tile does to its sums before it stores them, leaving out what its bounds make a no-op:
// a ReLU needs no upper bound, a HardSwish after nothing no clamp at all.
enum class Finish { kNone, kLow, kClamp, kHardSwish, kClampHardSwish };
Finish FinishOf(const FusedActivation& activation);

// `tiles` tiles of `rows` (four or five) pixels one after the other from `input` on, each for
// `vectors` (four or two) vectors of outputs from output `first` on. The depth is a positive
// multiple of four and the outputs lie inside the product's; `tiles` may be zero.
void WholeTiles(int rows, int vectors, Finish finish, const Product& product, const float* input,
                float* output, int64_t first, int64_t tiles);

}  // namespace ns_qim::runtime::xnnpack
