// Each step over four input channels loads a vector of each pixel and, four times, one channel's
// sixteen weights in one instruction: nine loads for 80 multiply-adds in a tile of five. The
// compiler gives every load of weights its own pointer, moves each sum from the bias apart and
// stores the sums one by one, which on small depths costs a fifth more than the multiply-adds;
// and a call a tile costs as much again on maps of few channels. Here the sums of pixel p are
// v12 + 4p to v15 + 4p, v0 to v4 hold four channels of each pixel and v5 to v8 one channel's
// sixteen weights; the bounds stay in v9 and v10 for the whole call. A tile of four pixels loads
// eight channels of each at a time, which with one load a pixel for 128 multiply-adds loads the
// least of all. The results are those of
// the C++ blocks in pointwise_product.cpp, to the bit.
#include "runtime/xnnpack/pointwise_tiles.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr float kSixth = 1.0f / 6.0f;

// clang-format off
#define QIM_FMLA_4(pixel, lane, s0, s1, s2, s3)           \
  "fmla v" #s0 ".4s, v5.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s1 ".4s, v6.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s2 ".4s, v7.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s3 ".4s, v8.4s, v" #pixel ".s[" #lane "]\n"
#define QIM_FMLA_2(pixel, lane, s0, s1)                   \
  "fmla v" #s0 ".4s, v5.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s1 ".4s, v6.4s, v" #pixel ".s[" #lane "]\n"
// One input channel's weights; a block's channels are sixteen outputs apart, `row` bytes.
#define QIM_LANE_4_4(lane)                      \
  "ld1 {v5.4s-v8.4s}, [%[w]], %[row]\n"         \
  QIM_FMLA_4(0, lane, 12, 13, 14, 15)           \
  QIM_FMLA_4(1, lane, 16, 17, 18, 19)           \
  QIM_FMLA_4(2, lane, 20, 21, 22, 23)           \
  QIM_FMLA_4(3, lane, 24, 25, 26, 27)
#define QIM_LANE_5_4(lane) QIM_LANE_4_4(lane) QIM_FMLA_4(4, lane, 28, 29, 30, 31)
#define QIM_LANE_4_2(lane)                      \
  "ld1 {v5.4s-v6.4s}, [%[w]], %[row]\n"         \
  QIM_FMLA_2(0, lane, 12, 13)                   \
  QIM_FMLA_2(1, lane, 14, 15)                   \
  QIM_FMLA_2(2, lane, 16, 17)                   \
  QIM_FMLA_2(3, lane, 18, 19)
#define QIM_LANE_5_2(lane) QIM_LANE_4_2(lane) QIM_FMLA_2(4, lane, 20, 21)
// The pixels of a tile are `depth` bytes apart.
#define QIM_POINTERS_4                          \
  "add %[a1], %[a0], %[depth]\n"                \
  "add %[a2], %[a1], %[depth]\n"                \
  "add %[a3], %[a2], %[depth]\n"
#define QIM_POINTERS_5 QIM_POINTERS_4 "add %[a4], %[a3], %[depth]\n"
#define QIM_INPUTS_4                            \
  "ldr q0, [%[a0]], #16\n"                      \
  "ldr q1, [%[a1]], #16\n"                      \
  "ldr q2, [%[a2]], #16\n"                      \
  "ldr q3, [%[a3]], #16\n"
#define QIM_INPUTS_5 QIM_INPUTS_4 "ldr q4, [%[a4]], #16\n"
// A tile of four pixels leaves v28 to v31 free, which take each pixel's next four channels: one
// load of a pair a pixel for eight channels.
#define QIM_PAIRED_INPUTS                       \
  "ldp q0, q28, [%[a0]], #32\n"                 \
  "ldp q1, q29, [%[a1]], #32\n"                 \
  "ldp q2, q30, [%[a2]], #32\n"                 \
  "ldp q3, q31, [%[a3]], #32\n"
#define QIM_HIGH_4_4(lane)                      \
  "ld1 {v5.4s-v8.4s}, [%[w]], %[row]\n"         \
  QIM_FMLA_4(28, lane, 12, 13, 14, 15)          \
  QIM_FMLA_4(29, lane, 16, 17, 18, 19)          \
  QIM_FMLA_4(30, lane, 20, 21, 22, 23)          \
  QIM_FMLA_4(31, lane, 24, 25, 26, 27)
#define QIM_HIGH_4_2(lane)                      \
  "ld1 {v5.4s-v6.4s}, [%[w]], %[row]\n"         \
  QIM_FMLA_2(28, lane, 12, 13)                  \
  QIM_FMLA_2(29, lane, 14, 15)                  \
  QIM_FMLA_2(30, lane, 16, 17)                  \
  QIM_FMLA_2(31, lane, 18, 19)
// The product over the depth: of five pixels four channels a step; of four, eight channels a
// step (`steps` of them, maybe none) and then four more where `odd` says so.
#define QIM_PRODUCT_5(shape)                                                        \
  "1:\n"                                                                            \
  QIM_INPUTS_5                                                                      \
  QIM_LANE_##shape(0) QIM_LANE_##shape(1) QIM_LANE_##shape(2) QIM_LANE_##shape(3)   \
  "subs %[k], %[k], #1\n"                                                           \
  "b.ne 1b\n"
#define QIM_PRODUCT_4(shape)                                                        \
  "cbz %[k], 3f\n"                                                                  \
  "1:\n"                                                                            \
  QIM_PAIRED_INPUTS                                                                 \
  QIM_LANE_##shape(0) QIM_LANE_##shape(1) QIM_LANE_##shape(2) QIM_LANE_##shape(3)   \
  QIM_HIGH_##shape(0) QIM_HIGH_##shape(1) QIM_HIGH_##shape(2) QIM_HIGH_##shape(3)   \
  "subs %[k], %[k], #1\n"                                                           \
  "b.ne 1b\n"                                                                       \
  "3:\n"                                                                            \
  "cbz %[odd], 4f\n"                                                                \
  QIM_INPUTS_4                                                                      \
  QIM_LANE_##shape(0) QIM_LANE_##shape(1) QIM_LANE_##shape(2) QIM_LANE_##shape(3)   \
  "4:\n"
// A pixel's sums, as loaded from the bias and stored; the stores leave `c` at the next tile.
#define QIM_SUMS_4(s0, s1, s2, s3) "{v" #s0 ".4s-v" #s3 ".4s}"
#define QIM_SUMS_2(s0, s1, s2, s3) "{v" #s0 ".4s-v" #s1 ".4s}"
#define QIM_BIAS_ONE(sums) "ld1 " sums ", [%[bias]]\n"
#define QIM_STORE_ONE(sums) "st1 " sums ", [%[c]], %[stride]\n"
#define QIM_PIXELS_4_4(op, vectors)                                                  \
  op(QIM_SUMS_##vectors(12, 13, 14, 15)) op(QIM_SUMS_##vectors(16, 17, 18, 19))     \
  op(QIM_SUMS_##vectors(20, 21, 22, 23)) op(QIM_SUMS_##vectors(24, 25, 26, 27))
#define QIM_PIXELS_5_4(op, vectors)                                                  \
  QIM_PIXELS_4_4(op, vectors) op(QIM_SUMS_##vectors(28, 29, 30, 31))
#define QIM_PIXELS_4_2(op, vectors)                                                  \
  op(QIM_SUMS_##vectors(12, 13, , )) op(QIM_SUMS_##vectors(14, 15, , ))             \
  op(QIM_SUMS_##vectors(16, 17, , )) op(QIM_SUMS_##vectors(18, 19, , ))
#define QIM_PIXELS_5_2(op, vectors) QIM_PIXELS_4_2(op, vectors) op(QIM_SUMS_##vectors(20, 21, , ))
// The last pixel's walk over its channels ends where the next tile begins.
#define QIM_NEXT_4 "mov %[a0], %[a3]\n"
#define QIM_NEXT_5 "mov %[a0], %[a4]\n"
#define QIM_EACH_4_2(op)                                                            \
  op(12) op(13) op(14) op(15) op(16) op(17) op(18) op(19)
#define QIM_EACH_5_2(op) QIM_EACH_4_2(op) op(20) op(21)
#define QIM_EACH_4_4(op) QIM_EACH_4_2(op)                                           \
  op(20) op(21) op(22) op(23) op(24) op(25) op(26) op(27)
#define QIM_EACH_5_4(op) QIM_EACH_4_4(op) op(28) op(29) op(30) op(31)
#define QIM_MAX(n) "fmax v" #n ".4s, v" #n ".4s, v9.4s\n"
#define QIM_CLAMP(n) QIM_MAX(n) "fmin v" #n ".4s, v" #n ".4s, v10.4s\n"
// x * min(max(x / 6 + 1 / 2, 0), 1), in the order of ActivationLanes, with 1 / 2, 1 / 6, 0 and 1
// in v0 to v3, which the product no longer needs.
#define QIM_HARD_SWISH(n)                           \
  "mov v4.16b, v0.16b\n"                            \
  "fmla v4.4s, v" #n ".4s, v1.4s\n"                 \
  "fmax v4.4s, v4.4s, v2.4s\n"                      \
  "fmin v4.4s, v4.4s, v3.4s\n"                      \
  "fmul v" #n ".4s, v" #n ".4s, v4.4s\n"
#define QIM_HARD_SWISH_CONSTANTS                    \
  "fmov v0.4s, #0.5\n"                              \
  "ld1r {v1.4s}, [%[sixth]]\n"                      \
  "movi v2.4s, #0\n"                                \
  "fmov v3.4s, #1.0\n"
#define QIM_LOW "ld1r {v9.4s}, [%[low]]\n"
#define QIM_BOUNDS QIM_LOW "ld1r {v10.4s}, [%[high]]\n"
#define QIM_FINISH_NONE(shape)
#define QIM_FINISH_LOW(shape) QIM_EACH_##shape(QIM_MAX)
#define QIM_FINISH_CLAMP(shape) QIM_EACH_##shape(QIM_CLAMP)
#define QIM_FINISH_HARD_SWISH(shape) QIM_HARD_SWISH_CONSTANTS QIM_EACH_##shape(QIM_HARD_SWISH)
#define QIM_FINISH_CLAMP_HARD_SWISH(shape) QIM_FINISH_CLAMP(shape) QIM_FINISH_HARD_SWISH(shape)
// `setup` once a call, then for each tile its pointers, its sums from the bias, the product,
// `finish` and the stores. `shape` is rows_vectors.
#define QIM_TILES(rows, shape, vectors, setup, finish)                              \
  setup                                                                             \
  "2:\n"                                                                            \
  QIM_POINTERS_##rows                                                               \
  "mov %[w], %[weights]\n"                                                          \
  "mov %[k], %[steps]\n"                                                            \
  QIM_PIXELS_##shape(QIM_BIAS_ONE, vectors)                                         \
  QIM_PRODUCT_##rows(shape)                                                         \
  finish(shape)                                                                     \
  QIM_PIXELS_##shape(QIM_STORE_ONE, vectors)                                        \
  QIM_NEXT_##rows                                                                   \
  "subs %[tiles], %[tiles], #1\n"                                                   \
  "b.ne 2b\n"
#define QIM_OPERANDS                                                                            \
  : [a0] "+r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4),              \
    [w] "=&r"(w), [k] "=&r"(k), [c] "+r"(c), [tiles] "+r"(tiles)                                \
  : [weights] "r"(weights), [steps] "r"(steps), [odd] "r"(odd), [bias] "r"(bias), [stride] "r"(stride),         \
    [depth] "r"(depth), [row] "r"(row), [low] "r"(&product.activation.low),                     \
    [high] "r"(&product.activation.high), [sixth] "r"(&kSixth)                                  \
  : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v12",   \
    "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25",  \
    "v26", "v27", "v28", "v29", "v30", "v31"
// clang-format on

template <int kRows, int kVectors, Finish kFinish>
void Tiles(const Product& product, const float* input, float* output, int64_t first,
           int64_t tiles) {
  static_assert((kRows == 4 || kRows == 5) && (kVectors == 4 || kVectors == 2));
  if (tiles <= 0) return;
  const float* a0 = input;
  const float *a1, *a2, *a3, *a4, *w;
  int64_t k;
  const float* const weights = product.weights + first * product.inputs;
  const float* const bias = product.bias + first;
  const int64_t vectors = product.inputs / kProductLanes;
  const int64_t steps = kRows == 5 ? vectors : vectors / 2, odd = vectors % 2;
  const int64_t depth = product.inputs * static_cast<int64_t>(sizeof(float));
  const int64_t stride = product.outputs * static_cast<int64_t>(sizeof(float));
  const int64_t row = kProductBlock * static_cast<int64_t>(sizeof(float));
  float* c = output + first;
#define QIM_SHAPE(rows, vectors, setup, finish)                                           \
  if constexpr (kRows == (rows) && kVectors == (vectors)) {                               \
    asm volatile(QIM_TILES(rows, rows##_##vectors, vectors, setup, finish) QIM_OPERANDS); \
  }
#define QIM_CASE(finish_kind, setup, finish)      \
  if constexpr (kFinish == Finish::finish_kind) { \
    QIM_SHAPE(5, 4, setup, finish)                \
    QIM_SHAPE(4, 4, setup, finish)                \
    QIM_SHAPE(5, 2, setup, finish)                \
    QIM_SHAPE(4, 2, setup, finish)                \
  }
  QIM_CASE(kNone, , QIM_FINISH_NONE)
  QIM_CASE(kLow, QIM_LOW, QIM_FINISH_LOW)
  QIM_CASE(kClamp, QIM_BOUNDS, QIM_FINISH_CLAMP)
  QIM_CASE(kHardSwish, , QIM_FINISH_HARD_SWISH)
  QIM_CASE(kClampHardSwish, QIM_BOUNDS, QIM_FINISH_CLAMP_HARD_SWISH)
#undef QIM_CASE
#undef QIM_SHAPE
}

#undef QIM_FMLA_4
#undef QIM_FMLA_2
#undef QIM_LANE_4_4
#undef QIM_LANE_5_4
#undef QIM_LANE_4_2
#undef QIM_LANE_5_2
#undef QIM_POINTERS_4
#undef QIM_POINTERS_5
#undef QIM_INPUTS_4
#undef QIM_INPUTS_5
#undef QIM_PAIRED_INPUTS
#undef QIM_HIGH_4_4
#undef QIM_HIGH_4_2
#undef QIM_PRODUCT_5
#undef QIM_PRODUCT_4
#undef QIM_SUMS_4
#undef QIM_SUMS_2
#undef QIM_BIAS_ONE
#undef QIM_STORE_ONE
#undef QIM_PIXELS_4_4
#undef QIM_PIXELS_5_4
#undef QIM_PIXELS_4_2
#undef QIM_PIXELS_5_2
#undef QIM_NEXT_4
#undef QIM_NEXT_5
#undef QIM_EACH_4_2
#undef QIM_EACH_5_2
#undef QIM_EACH_4_4
#undef QIM_EACH_5_4
#undef QIM_MAX
#undef QIM_CLAMP
#undef QIM_HARD_SWISH
#undef QIM_HARD_SWISH_CONSTANTS
#undef QIM_LOW
#undef QIM_BOUNDS
#undef QIM_FINISH_NONE
#undef QIM_FINISH_LOW
#undef QIM_FINISH_CLAMP
#undef QIM_FINISH_HARD_SWISH
#undef QIM_FINISH_CLAMP_HARD_SWISH
#undef QIM_TILES
#undef QIM_OPERANDS

using TilesFunction = void (*)(const Product&, const float*, float*, int64_t, int64_t);

template <int kRows, int kVectors>
constexpr TilesFunction kByFinish[] = {
    Tiles<kRows, kVectors, Finish::kNone>,           Tiles<kRows, kVectors, Finish::kLow>,
    Tiles<kRows, kVectors, Finish::kClamp>,          Tiles<kRows, kVectors, Finish::kHardSwish>,
    Tiles<kRows, kVectors, Finish::kClampHardSwish>,
};

}  // namespace

Finish FinishOf(const FusedActivation& activation) {
  const bool low = activation.low != -kUnbounded, high = activation.high != kUnbounded;
  if (activation.hardSwish) return low || high ? Finish::kClampHardSwish : Finish::kHardSwish;
  if (high) return Finish::kClamp;
  return low ? Finish::kLow : Finish::kNone;
}

void WholeTiles(int rows, int vectors, Finish finish, const Product& product, const float* input,
                float* output, int64_t first, int64_t tiles) {
  const TilesFunction* table = vectors == 4 ? (rows == 5 ? kByFinish<5, 4> : kByFinish<4, 4>)
                                            : (rows == 5 ? kByFinish<5, 2> : kByFinish<4, 2>);
  table[static_cast<size_t>(finish)](product, input, output, first, tiles);
}

}  // namespace ns_qim::runtime::xnnpack
