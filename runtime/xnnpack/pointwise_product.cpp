// 1 x 1 convolutions, channels last: a product of the pixels by the weights, in tiles of five or
// four pixels by sixteen outputs whose sums stay in registers. The whole tiles are in assembly
// (pointwise_tiles.cpp); here are the blocks that end inside sixteen outputs or a vector of
// channels, and the tiles of fewer pixels. XNNPACK's kernel on this processor, six pixels by
// eight outputs, loads half a vector of each pixel at a time and so loads more for the same
// products; its tiles of six also leave rows empty on maps such as 3 x 3, which here are one
// tile of five and one of four.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/fused_activation.h"
#include "runtime/xnnpack/pointwise_tiles.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = kProductLanes;
constexpr int64_t kBlock = kProductBlock;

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

// kRows pixels by the outputs from `first` on; the last block may hold fewer than four vectors.
template <int kRows, bool kHardSwish, bool kBounded>
void Tile(const Product& product, const float* input, float* output, int64_t first) {
  const int64_t width = product.outputs;
  for (; first + kBlock <= width; first += kBlock) {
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
  // Over a depth of whole pairs of vectors, tiles of four load each pixel's eight channels at
  // once and spend the least on loads, so as few tiles of five as leave a multiple of four;
  // otherwise tiles of five spend the least, and four nearly as little, so as many of five as
  // do. A tile of fewer only where four and five cannot add up to the count (1, 2, 3, 6, 7 and
  // 11 pixels). Only the assembly holds five pixels' sums in registers: over a depth it does not
  // take, the tiles are of four.
  const bool whole = product.inputs % kLanes == 0 && product.inputs > 0;
  const bool paired = whole && product.inputs % (2 * kLanes) == 0;
  int64_t fives = whole ? pixels / 5 : 0;
  if (paired) {
    for (int64_t f = 0; f <= std::min<int64_t>(3, pixels / 5); ++f) {
      if ((pixels - 5 * f) % 4 == 0) {
        fives = f;
        break;
      }
    }
  } else {
    while (fives > 0 && (pixels - 5 * fives) % 4 != 0) --fives;
  }
  if (whole && (pixels - 5 * fives) % 4 != 0) fives = pixels / 5;
  const int64_t fours = (pixels - 5 * fives) / 4;
  const int64_t past = 5 * fives, rest = past + 4 * fours;
  // The outputs from `first` on of the tile of kRows pixels from pixel p on.
  const auto tile = [&](auto rows, int64_t p, int64_t first) {
    Tile<decltype(rows)::value, kHardSwish, kBounded>(product, input + p * product.inputs,
                                                      output + p * product.outputs, first);
  };
  // The assembly walks the tiles of five and of four down each whole block of outputs, and down
  // the eight outputs of a last block of two vectors.
  int64_t first = 0;
  if (whole) {
    const Finish finish = FinishOf(product.activation);
    const auto walk = [&](int vectors) {
      WholeTiles(5, vectors, finish, product, input, output, first, fives);
      WholeTiles(4, vectors, finish, product, input + past * product.inputs,
                 output + past * product.outputs, first, fours);
    };
    for (; first + kBlock <= product.outputs; first += kBlock) walk(4);
    if (product.outputs - first == 2 * kLanes) {
      walk(2);
      first = product.outputs;
    }
  }
  if (first < product.outputs) {
    for (int64_t t = 0; t < fives; ++t) tile(std::integral_constant<int, 5>(), 5 * t, first);
    for (int64_t t = 0; t < fours; ++t) tile(std::integral_constant<int, 4>(), past + 4 * t, first);
  }
  switch (pixels - rest) {
    case 3:
      tile(std::integral_constant<int, 3>(), rest, 0);
      return;
    case 2:
      tile(std::integral_constant<int, 2>(), rest, 0);
      return;
    case 1:
      tile(std::integral_constant<int, 1>(), rest, 0);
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
