// 1 x 1 convolutions, channels last: a product of the pixels by the weights, in tiles of five or
// four pixels by sixteen outputs whose sums stay in registers. Each step over four input channels
// loads a vector of each pixel and, four times, one channel's sixteen weights in one instruction:
// nine loads for 80 multiply-adds. XNNPACK's kernel on this processor, six pixels by eight
// outputs, loads half a vector of each pixel at a time and so loads more for the same products;
// its tiles of six also leave rows empty on maps such as 3 x 3, which here are one tile of five
// and one of four.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/fused_activation.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;
constexpr int64_t kBlock = 4 * kLanes;  // Outputs of a tile.

// The sizes of the product, copied out of the step so that NEON stores, which may write
// anything, do not make the compiler read them again.
struct Product {
  const float* weights;  // By block of 16 outputs, then by input channel, then by output.
  const float* bias;     // One an output, rounded up to a block.
  int64_t inputs, outputs;
  FusedActivation activation;
};

// The weights of one input channel for the first kVectors x 4 outputs of a block.
template <int kVectors>
[[gnu::always_inline]] inline void LoadColumn(const float* w, float32x4_t (&column)[4]) {
  if constexpr (kVectors == 4) {
    const float32x4x4_t all = vld1q_f32_x4(w);
    for (int v = 0; v < 4; ++v) column[v] = all.val[v];
  } else if constexpr (kVectors == 3) {
    const float32x4x3_t three = vld1q_f32_x3(w);
    for (int v = 0; v < 3; ++v) column[v] = three.val[v];
  } else if constexpr (kVectors == 2) {
    const float32x4x2_t two = vld1q_f32_x2(w);
    for (int v = 0; v < 2; ++v) column[v] = two.val[v];
  } else {
    column[0] = vld1q_f32(w);
  }
}

// Input channel `kLane` of a vector of channels of each pixel, for the block's outputs.
template <int kLane, int kRows, int kVectors>
[[gnu::always_inline]] inline void Lane(float32x4_t (&sum)[kRows][4], const float32x4_t (&a)[kRows],
                                        const float* w) {
  float32x4_t column[4];
  LoadColumn<kVectors>(w + kLane * kBlock, column);
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVectors; ++v)
      sum[r][v] = vfmaq_laneq_f32(sum[r][v], column[v], a[r], kLane);
  }
}

// kRows pixels by the kVectors x 4 outputs of the block that starts at output `first`.
template <int kRows, int kVectors, bool kHardSwish, bool kBounded>
[[gnu::always_inline]] inline void Block(const Product& product, const float* input, float* output,
                                         int64_t first) {
  const int64_t depth = product.inputs, width = product.outputs;
  const float* w = product.weights + first * depth;
  float32x4_t sum[kRows][4];
  float32x4_t bias[4];
  LoadColumn<kVectors>(product.bias + first, bias);
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVectors; ++v) sum[r][v] = bias[v];
  }
  // One pointer walks the pixels' channels and one the weights.
  const float* in = input;
  const float* const end = input + depth / kLanes * kLanes;
  for (; in != end; in += kLanes, w += kLanes * kBlock) {
    float32x4_t a[kRows];
    for (int r = 0; r < kRows; ++r) a[r] = vld1q_f32(in + r * depth);
    Lane<0, kRows, kVectors>(sum, a, w);
    Lane<1, kRows, kVectors>(sum, a, w);
    Lane<2, kRows, kVectors>(sum, a, w);
    Lane<3, kRows, kVectors>(sum, a, w);
  }
  for (; in != input + depth; ++in, w += kBlock) {
    float32x4_t column[4];
    LoadColumn<kVectors>(w, column);
    for (int r = 0; r < kRows; ++r) {
      const float value = in[r * depth];
      for (int v = 0; v < kVectors; ++v) sum[r][v] = vfmaq_n_f32(sum[r][v], column[v], value);
    }
  }
  const ActivationLanes<kHardSwish, kBounded> activate(product.activation);
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVectors; ++v) {
      vst1q_f32(output + r * width + first + v * kLanes, activate(sum[r][v]));
    }
  }
}

// Whole tiles, four or five pixels by sixteen outputs over a multiple of four input channels,
// written out in assembly: the compiler gives every load of weights its own pointer, moves each
// sum from the bias apart and stores the sums one by one, which on small depths costs a fifth
// more than the multiply-adds. Here the sums of pixel p of five are v12 + 4p to v15 + 4p (of
// four, v16 + 4p to v19 + 4p); v0 to v4 hold four channels of each pixel, v5 to v8 one
// channel's sixteen weights. Their results are those of Block, to the bit.
// clang-format off
#define QIM_FMLA_PIXEL(pixel, lane, s0, s1, s2, s3)       \
  "fmla v" #s0 ".4s, v5.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s1 ".4s, v6.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s2 ".4s, v7.4s, v" #pixel ".s[" #lane "]\n"   \
  "fmla v" #s3 ".4s, v8.4s, v" #pixel ".s[" #lane "]\n"
#define QIM_FMLA_FOUR(lane)                     \
  "ld1 {v5.4s-v8.4s}, [%[w]], #64\n"            \
  QIM_FMLA_PIXEL(0, lane, 16, 17, 18, 19)       \
  QIM_FMLA_PIXEL(1, lane, 20, 21, 22, 23)       \
  QIM_FMLA_PIXEL(2, lane, 24, 25, 26, 27)       \
  QIM_FMLA_PIXEL(3, lane, 28, 29, 30, 31)
#define QIM_FMLA_FIVE(lane)                     \
  "ld1 {v5.4s-v8.4s}, [%[w]], #64\n"            \
  QIM_FMLA_PIXEL(0, lane, 12, 13, 14, 15)       \
  QIM_FMLA_PIXEL(1, lane, 16, 17, 18, 19)       \
  QIM_FMLA_PIXEL(2, lane, 20, 21, 22, 23)       \
  QIM_FMLA_PIXEL(3, lane, 24, 25, 26, 27)       \
  QIM_FMLA_PIXEL(4, lane, 28, 29, 30, 31)
#define QIM_BIAS_FOUR                                                               \
  "ld1 {v16.4s-v19.4s}, [%[bias]]\n"                                                \
  "ld1 {v20.4s-v23.4s}, [%[bias]]\n"                                                \
  "ld1 {v24.4s-v27.4s}, [%[bias]]\n"                                                \
  "ld1 {v28.4s-v31.4s}, [%[bias]]\n"
#define QIM_PRODUCT_FOUR                                                            \
  QIM_BIAS_FOUR                                                                     \
  "1:\n"                                                                            \
  "ldr q0, [%[a0]], #16\n"                                                          \
  "ldr q1, [%[a1]], #16\n"                                                          \
  "ldr q2, [%[a2]], #16\n"                                                          \
  "ldr q3, [%[a3]], #16\n"                                                          \
  QIM_FMLA_FOUR(0) QIM_FMLA_FOUR(1) QIM_FMLA_FOUR(2) QIM_FMLA_FOUR(3)               \
  "subs %[k], %[k], #1\n"                                                           \
  "b.ne 1b\n"
#define QIM_PRODUCT_FIVE                                                            \
  "ld1 {v12.4s-v15.4s}, [%[bias]]\n"                                                \
  QIM_BIAS_FOUR                                                                     \
  "1:\n"                                                                            \
  "ldr q0, [%[a0]], #16\n"                                                          \
  "ldr q1, [%[a1]], #16\n"                                                          \
  "ldr q2, [%[a2]], #16\n"                                                          \
  "ldr q3, [%[a3]], #16\n"                                                          \
  "ldr q4, [%[a4]], #16\n"                                                          \
  QIM_FMLA_FIVE(0) QIM_FMLA_FIVE(1) QIM_FMLA_FIVE(2) QIM_FMLA_FIVE(3)               \
  "subs %[k], %[k], #1\n"                                                           \
  "b.ne 1b\n"
#define QIM_EACH_OF_FOUR(op)                                                        \
  op(16) op(17) op(18) op(19) op(20) op(21) op(22) op(23)                           \
  op(24) op(25) op(26) op(27) op(28) op(29) op(30) op(31)
#define QIM_EACH_OF_FIVE(op) op(12) op(13) op(14) op(15) QIM_EACH_OF_FOUR(op)
// Bounds in v0 and v1.
#define QIM_CLAMP(n)                                \
  "fmax v" #n ".4s, v" #n ".4s, v0.4s\n"            \
  "fmin v" #n ".4s, v" #n ".4s, v1.4s\n"
#define QIM_BOUNDS                                  \
  "ld1r {v0.4s}, [%[low]]\n"                        \
  "ld1r {v1.4s}, [%[high]]\n"
// x * min(max(x / 6 + 1 / 2, 0), 1), in the order of ActivationLanes, with 1 / 2, 1 / 6, 0 and 1
// in v2, v3, v10 and v11.
#define QIM_HARD_SWISH(n)                           \
  "mov v4.16b, v2.16b\n"                            \
  "fmla v4.4s, v" #n ".4s, v3.4s\n"                 \
  "fmax v4.4s, v4.4s, v10.4s\n"                     \
  "fmin v4.4s, v4.4s, v11.4s\n"                     \
  "fmul v" #n ".4s, v" #n ".4s, v4.4s\n"
#define QIM_HARD_SWISH_CONSTANTS                    \
  "fmov v2.4s, #0.5\n"                              \
  "ld1r {v3.4s}, [%[sixth]]\n"                      \
  "movi v10.4s, #0\n"                               \
  "fmov v11.4s, #1.0\n"
#define QIM_STORE_FOUR                              \
  "st1 {v16.4s-v19.4s}, [%[c]]\n"                   \
  "add %[c], %[c], %[stride]\n"                     \
  "st1 {v20.4s-v23.4s}, [%[c]]\n"                   \
  "add %[c], %[c], %[stride]\n"                     \
  "st1 {v24.4s-v27.4s}, [%[c]]\n"                   \
  "add %[c], %[c], %[stride]\n"                     \
  "st1 {v28.4s-v31.4s}, [%[c]]\n"
#define QIM_STORE_FIVE                              \
  "st1 {v12.4s-v15.4s}, [%[c]]\n"                   \
  "add %[c], %[c], %[stride]\n"                     \
  QIM_STORE_FOUR
#define QIM_OPERANDS                                                                            \
  : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [w] "+r"(w),    \
    [k] "+r"(steps), [c] "+r"(c)                                                                \
  : [bias] "r"(bias), [stride] "r"(stride), [low] "r"(&product.activation.low),                 \
    [high] "r"(&product.activation.high), [sixth] "r"(&kSixth)                                  \
  : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v10", "v11", "v12",  \
    "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25",  \
    "v26", "v27", "v28", "v29", "v30", "v31"
// clang-format on

template <int kRows, bool kHardSwish, bool kBounded>
void WholeBlock(const Product& product, const float* input, float* output, int64_t first) {
  static_assert(kRows == 4 || kRows == 5);
  static constexpr float kSixth = 1.0f / 6.0f;
  const int64_t depth = product.inputs;
  const float* a0 = input;
  const float* a1 = a0 + depth;
  const float* a2 = a1 + depth;
  const float* a3 = a2 + depth;
  const float* a4 = a3 + depth;  // Past the tile for four pixels, and never read then.
  const float* w = product.weights + first * depth;
  const float* bias = product.bias + first;
  int64_t steps = depth / kLanes;
  float* c = output + first;
  const int64_t stride = product.outputs * static_cast<int64_t>(sizeof(float));
  if constexpr (kRows == 5) {
    if constexpr (kHardSwish) {
      asm volatile(QIM_PRODUCT_FIVE QIM_BOUNDS QIM_EACH_OF_FIVE(QIM_CLAMP)
                       QIM_HARD_SWISH_CONSTANTS QIM_EACH_OF_FIVE(QIM_HARD_SWISH)
                           QIM_STORE_FIVE QIM_OPERANDS);
    } else if constexpr (kBounded) {
      asm volatile(QIM_PRODUCT_FIVE QIM_BOUNDS QIM_EACH_OF_FIVE(QIM_CLAMP)
                       QIM_STORE_FIVE QIM_OPERANDS);
    } else {
      asm volatile(QIM_PRODUCT_FIVE QIM_STORE_FIVE QIM_OPERANDS);
    }
  } else {
    if constexpr (kHardSwish) {
      asm volatile(QIM_PRODUCT_FOUR QIM_BOUNDS QIM_EACH_OF_FOUR(QIM_CLAMP)
                       QIM_HARD_SWISH_CONSTANTS QIM_EACH_OF_FOUR(QIM_HARD_SWISH)
                           QIM_STORE_FOUR QIM_OPERANDS);
    } else if constexpr (kBounded) {
      asm volatile(QIM_PRODUCT_FOUR QIM_BOUNDS QIM_EACH_OF_FOUR(QIM_CLAMP)
                       QIM_STORE_FOUR QIM_OPERANDS);
    } else {
      asm volatile(QIM_PRODUCT_FOUR QIM_STORE_FOUR QIM_OPERANDS);
    }
  }
}

#undef QIM_FMLA_PIXEL
#undef QIM_FMLA_FOUR
#undef QIM_FMLA_FIVE
#undef QIM_BIAS_FOUR
#undef QIM_PRODUCT_FOUR
#undef QIM_PRODUCT_FIVE
#undef QIM_EACH_OF_FOUR
#undef QIM_EACH_OF_FIVE
#undef QIM_CLAMP
#undef QIM_BOUNDS
#undef QIM_HARD_SWISH
#undef QIM_HARD_SWISH_CONSTANTS
#undef QIM_STORE_FOUR
#undef QIM_STORE_FIVE
#undef QIM_OPERANDS

// kRows pixels by every output; the last block may hold fewer than four vectors of outputs.
template <int kRows, bool kHardSwish, bool kBounded>
void Tile(const Product& product, const float* input, float* output) {
  const int64_t width = product.outputs;
  int64_t first = 0;
  const bool whole = product.inputs % kLanes == 0 && product.inputs > 0;
  for (; first + kBlock <= width; first += kBlock) {
    if constexpr (kRows >= 4) {
      if (whole) {
        WholeBlock<kRows, kHardSwish, kBounded>(product, input, output, first);
        continue;
      }
    }
    Block<kRows, 4, kHardSwish, kBounded>(product, input, output, first);
  }
  switch ((width - first) / kLanes) {
    case 3:
      Block<kRows, 3, kHardSwish, kBounded>(product, input, output, first);
      return;
    case 2:
      Block<kRows, 2, kHardSwish, kBounded>(product, input, output, first);
      return;
    case 1:
      Block<kRows, 1, kHardSwish, kBounded>(product, input, output, first);
      return;
    default:
      return;
  }
}

template <bool kHardSwish, bool kBounded>
void Pixels(const Product& product, const float* input, float* output, int64_t pixels) {
  // Tiles of five pixels spend the least on loads, and four nearly as little; as many of five
  // as leave a multiple of four, then a tile of fewer only where four and five cannot add up to
  // the count (1, 2, 3, 6, 7 and 11 pixels). Only the assembly holds five pixels' sums in
  // registers: over a depth it does not take, the tiles are of four.
  const bool whole = product.inputs % kLanes == 0 && product.inputs > 0;
  int64_t fives = whole ? pixels / 5 : 0;
  while (fives > 0 && (pixels - 5 * fives) % 4 != 0) --fives;
  if (whole && (pixels - 5 * fives) % 4 != 0) fives = pixels / 5;
  const int64_t fours = (pixels - 5 * fives) / 4;
  // The tile of kRows pixels from pixel p on.
  const auto tile = [&](auto rows, int64_t p) {
    Tile<decltype(rows)::value, kHardSwish, kBounded>(product, input + p * product.inputs,
                                                      output + p * product.outputs);
  };
  for (int64_t t = 0; t < fives; ++t) tile(std::integral_constant<int, 5>(), 5 * t);
  const int64_t past = 5 * fives;
  for (int64_t t = 0; t < fours; ++t) tile(std::integral_constant<int, 4>(), past + 4 * t);
  const int64_t rest = past + 4 * fours;
  switch (pixels - rest) {
    case 3:
      tile(std::integral_constant<int, 3>(), rest);
      return;
    case 2:
      tile(std::integral_constant<int, 2>(), rest);
      return;
    case 1:
      tile(std::integral_constant<int, 1>(), rest);
      return;
    default:
      return;
  }
}

class PointwiseProductStep final : public Step {
 public:
  PointwiseProductStep(int64_t pixels, const Tensor& weights, const float* bias)
      : pixels(pixels), inputs(weights.shape[1]), outputs(weights.shape[0]) {
    const int64_t rounded = (outputs + kBlock - 1) / kBlock * kBlock;
    packed.assign(static_cast<size_t>(rounded * inputs), 0.0f);
    const float* from = weights.Data<float>();
    for (int64_t o = 0; o < outputs; ++o) {
      for (int64_t c = 0; c < inputs; ++c) {
        packed[static_cast<size_t>((o / kBlock * inputs + c) * kBlock + o % kBlock)] =
            from[o * inputs + c];
      }
    }
    biases.assign(static_cast<size_t>(rounded), 0.0f);
    if (bias) std::copy_n(bias, outputs, biases.begin());
  }

  // What the step keeps: the weights and bias, rounded up to a block of outputs.
  static size_t HeldBytes(const Shape& filter) {
    const int64_t rounded = (filter[0] + kBlock - 1) / kBlock * kBlock;
    return static_cast<size_t>(rounded * (filter[1] + 1)) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> views,
           std::span<std::byte> /*scratch*/) override {
    const Product product{packed.data(), biases.data(), this->inputs, outputs, activation};
    const float* input = inputs[0].Data<const float>();
    float* output = views[0].Data<float>();
    if (activation.hardSwish) {
      Pixels<true, true>(product, input, output, pixels);
    } else if (activation.Identity()) {
      Pixels<false, false>(product, input, output, pixels);
    } else {
      Pixels<false, true>(product, input, output, pixels);
    }
  }

  bool Absorb(PrepareContext& next, size_t operand) override {
    return activation.Absorb(next, operand);
  }

  // The weights live in `packed`, the bias in `biases`.
  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  int64_t pixels, inputs, outputs;
  std::vector<float> packed, biases;
  FusedActivation activation;
};

}  // namespace

std::unique_ptr<Step> ClaimPointwiseProduct(PrepareContext& context) {
  const Tensor* weights = ConstantFilter(context);
  if (!weights || context.Int("group", 1) != 1) return nullptr;
  const ValueInfo& input = context.Input(0);
  const Shape& filter = weights->shape;
  if (filter[1] != input.shape[1] || filter[2] != 1 || filter[3] != 1 || filter[0] % kLanes) {
    return nullptr;
  }
  const Shape output = context.DeclaredShape(0);
  if (output.size() != 4 || output[2] != input.shape[2] || output[3] != input.shape[3] ||
      context.Ints("pads", {0, 0, 0, 0}) != std::vector<int64_t>{0, 0, 0, 0} ||
      context.Ints("strides", {1, 1}) != std::vector<int64_t>{1, 1} ||
      context.String("auto_pad", "NOTSET") != "NOTSET") {
    return nullptr;
  }
  const int64_t pixels = input.shape[0] * input.shape[2] * input.shape[3];
  const float* bias = nullptr;
  if (!ReadConstantBias(context, filter[0], bias)) return nullptr;
  // Counted before it is taken, as the library's memory is: a load that would pass its limit
  // stops here rather than after the copy, and the claim's meter holds what it counted.
  CountCopy(PointwiseProductStep::HeldBytes(filter));
  auto step = std::make_unique<PointwiseProductStep>(pixels, *weights, bias);
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
