// 1 x 1 convolutions over so few pixels that XNNPACK's tiles of six pixels would leave many
// rows empty: the small maps at the end of a classifier (3 x 3 is nine pixels, two tiles of six)
// and the single pixel of a squeeze-and-excite block. Here a tile is three pixels, or the one or
// two left over, by sixteen outputs, channels last.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/fused_activation.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;
constexpr int64_t kBlock = 4 * kLanes;  // Outputs of a tile.
constexpr int64_t kLibraryRows = 6;     // Pixels of XNNPACK's tile on arm64.

// The sizes of the product, copied out of the step so that NEON stores, which may write
// anything, do not make the compiler read them again.
struct Product {
  const float* weights;  // By block of 16 outputs, then by input channel, then by output.
  const float* bias;     // One an output, rounded up to a block.
  int64_t inputs, outputs;
  FusedActivation activation;
};

// Input channel `kLane` of a vector of channels of each pixel, for the tile's 16 outputs.
template <int kLane, int kRows>
[[gnu::always_inline]] inline void Lane(float32x4_t (&sum)[kRows][4], const float32x4_t (&a)[kRows],
                                        const float* w) {
  const float32x4x4_t column = vld1q_f32_x4(w + kLane * kBlock);
  for (int r = 0; r < kRows; ++r) {
    sum[r][0] = vfmaq_laneq_f32(sum[r][0], column.val[0], a[r], kLane);
    sum[r][1] = vfmaq_laneq_f32(sum[r][1], column.val[1], a[r], kLane);
    sum[r][2] = vfmaq_laneq_f32(sum[r][2], column.val[2], a[r], kLane);
    sum[r][3] = vfmaq_laneq_f32(sum[r][3], column.val[3], a[r], kLane);
  }
}

template <int kRows, bool kHardSwish>
void Tile(const Product& product, const float* input, float* output) {
  const int64_t depth = product.inputs, width = product.outputs;
  const ActivationLanes<kHardSwish> activate(product.activation);
  for (int64_t first = 0; first < width; first += kBlock) {
    const float* w = product.weights + first * depth;
    float32x4_t sum[kRows][4];
    const float32x4x4_t bias = vld1q_f32_x4(product.bias + first);
    for (int r = 0; r < kRows; ++r) {
      sum[r][0] = bias.val[0];
      sum[r][1] = bias.val[1];
      sum[r][2] = bias.val[2];
      sum[r][3] = bias.val[3];
    }
    int64_t k = 0;
    for (; k + kLanes <= depth; k += kLanes) {
      float32x4_t a[kRows];
      for (int r = 0; r < kRows; ++r) a[r] = vld1q_f32(input + r * depth + k);
      Lane<0, kRows>(sum, a, w + k * kBlock);
      Lane<1, kRows>(sum, a, w + k * kBlock);
      Lane<2, kRows>(sum, a, w + k * kBlock);
      Lane<3, kRows>(sum, a, w + k * kBlock);
    }
    for (; k < depth; ++k) {
      const float32x4x4_t column = vld1q_f32_x4(w + k * kBlock);
      for (int r = 0; r < kRows; ++r) {
        const float value = input[r * depth + k];
        sum[r][0] = vfmaq_n_f32(sum[r][0], column.val[0], value);
        sum[r][1] = vfmaq_n_f32(sum[r][1], column.val[1], value);
        sum[r][2] = vfmaq_n_f32(sum[r][2], column.val[2], value);
        sum[r][3] = vfmaq_n_f32(sum[r][3], column.val[3], value);
      }
    }
    // The last block may hold fewer than four vectors of outputs. Each index is written out, so
    // that the sums stay in registers.
    const int64_t vectors = std::min<int64_t>(4, (width - first) / kLanes);
    for (int r = 0; r < kRows; ++r) {
      float* at = output + r * width + first;
      vst1q_f32(at, activate(sum[r][0]));
      if (vectors > 1) vst1q_f32(at + kLanes, activate(sum[r][1]));
      if (vectors > 2) vst1q_f32(at + 2 * kLanes, activate(sum[r][2]));
      if (vectors > 3) vst1q_f32(at + 3 * kLanes, activate(sum[r][3]));
    }
  }
}

template <bool kHardSwish>
void Pixels(const Product& product, const float* input, float* output, int64_t pixels) {
  int64_t p = 0;
  for (; p + 3 <= pixels; p += 3) {
    Tile<3, kHardSwish>(product, input + p * product.inputs, output + p * product.outputs);
  }
  if (pixels - p == 2)
    Tile<2, kHardSwish>(product, input + p * product.inputs, output + p * product.outputs);
  if (pixels - p == 1)
    Tile<1, kHardSwish>(product, input + p * product.inputs, output + p * product.outputs);
}

class ShortProductStep final : public Step {
 public:
  ShortProductStep(int64_t pixels, const Tensor& weights, const float* bias)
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

  int64_t HeldBytes() const {
    return static_cast<int64_t>((packed.size() + biases.size()) * sizeof(float));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> views,
           std::span<std::byte> /*scratch*/) override {
    const Product product{packed.data(), biases.data(), this->inputs, outputs, activation};
    const float* input = inputs[0].Data<const float>();
    float* output = views[0].Data<float>();
    if (activation.hardSwish) {
      Pixels<true>(product, input, output, pixels);
    } else {
      Pixels<false>(product, input, output, pixels);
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

// XNNPACK's tiles would compute a tenth more rows than there are pixels, or more.
bool LibraryTilesWaste(int64_t pixels) {
  const int64_t rows = (pixels + kLibraryRows - 1) / kLibraryRows * kLibraryRows;
  return (rows - pixels) * 10 >= rows;
}

}  // namespace

std::unique_ptr<Step> ClaimShortProduct(PrepareContext& context) {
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
  if (!LibraryTilesWaste(pixels)) return nullptr;
  const float* bias = nullptr;
  if (!ReadConstantBias(context, filter[0], bias)) return nullptr;
  auto step = std::make_unique<ShortProductStep>(pixels, *weights, bias);
  context.HoldBytes(step->HeldBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
