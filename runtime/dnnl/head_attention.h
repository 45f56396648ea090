// The attention of each head, softmax(scale * q k^T + mask) v, with AVX2: each head's keys turned
// once so that both products are rows of vectors times broadcast scalars, and the scores' softmax
// by SoftmaxRows. The library runs these small products of computed operands as a product per
// head behind copies that gather each head's rows; measured on one AVX2 core for 4 heads of
// 32 x 32 by 32, those steps took 22 us and this loop 11, and for 8 heads of 64 x 64 by 32,
// 244 us and 79.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/operators/heavy_attention.h"

namespace ns_qim::runtime {

// Whether this processor runs the loop (AVX2 and FMA).
bool HasOwnHeadAttention();

// Floats of scratch that HeadAttention needs, a multiple of 16.
size_t HeadAttentionScratchFloats(const HeadShape& shape);

// `scratch` holds HeadAttentionScratchFloats(shape) floats, aligned to 32 bytes.
// `mask` is null where the shape has none.
void HeadAttention(const HeadShape& shape, const float* q, const float* k, const float* v,
                   const float* mask, float* out, float* scratch);

}  // namespace ns_qim::runtime
