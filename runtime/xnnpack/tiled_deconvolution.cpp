// A ConvTranspose whose kernel equals its stride, without padding or dilation, channels last:
// each input pixel alone makes a tile of kernel-height x kernel-width output pixels, so the node
// is one product of each pixel's channels with a matrix, whose rows are copied into the tile.
// XNNPACK runs such a node as a general deconvolution, which for a few output channels spends
// most of its work on blocks of channels that do not exist and on walking its tiles.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/sigmoid_rows.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

// Copies a row of a tile; the rows of a few output channels are too short for a library call.
[[gnu::always_inline]] inline void CopyFloats(const float* from, int64_t count, float* to) {
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) vst1q_f32(to + i, vld1q_f32(from + i));
  for (; i + 2 <= count; i += 2) vst1_f32(to + i, vld1_f32(from + i));
  if (i < count) to[i] = from[i];
}

// One pixel's tile: the bias plus each channel times its row of the matrix. Takes its sizes by
// value: NEON stores may write anything, so members would be read again after each.
[[gnu::always_inline]] inline void Product(const float* matrix, const float* bias, int64_t channels,
                                           int64_t blocks, const float* pixel, float* tile) {
  for (int64_t block = 0; block < blocks; ++block) {
    const float* column = matrix + block * channels * kLanes;
    float32x4_t sum = vld1q_f32(bias + block * kLanes);
    int64_t c = 0;
    for (; c + kLanes <= channels; c += kLanes) {
      const float32x4_t values = vld1q_f32(pixel + c);
      sum = vfmaq_laneq_f32(sum, vld1q_f32(column + c * kLanes), values, 0);
      sum = vfmaq_laneq_f32(sum, vld1q_f32(column + (c + 1) * kLanes), values, 1);
      sum = vfmaq_laneq_f32(sum, vld1q_f32(column + (c + 2) * kLanes), values, 2);
      sum = vfmaq_laneq_f32(sum, vld1q_f32(column + (c + 3) * kLanes), values, 3);
    }
    for (; c < channels; ++c) sum = vfmaq_n_f32(sum, vld1q_f32(column + c * kLanes), pixel[c]);
    vst1q_f32(tile + block * kLanes, sum);
  }
}

// The common small case of a tile of two rows of two values, such as one output channel doubled
// in height and width, from at most sixteen channels: the whole matrix stays in registers, one
// vector a channel, and each half of a pixel's sums goes straight to its output row.
struct HeldTiles {
  const float* matrix;
  const float* bias;
  const float* input;
  float* output;
  int64_t lines, pixels;  // Input rows, over every image, and pixels a row.
};

// With kLogistic, the step has taken in a Sigmoid after it, applied to the sums in registers.
template <int kVectors, bool kLogistic>
void HeldTileRows(const HeldTiles& held) {
  const LogisticConstants logistic;
  constexpr int kChannels = kVectors * kLanes;
  float32x4_t rows[kChannels];
  for (int c = 0; c < kChannels; ++c) rows[c] = vld1q_f32(held.matrix + c * kLanes);
  const float32x4_t bias = vld1q_f32(held.bias);
  const float* pixel = held.input;
  const int64_t outputRow = held.pixels * 2;
  for (int64_t n = 0; n < held.lines; ++n) {
    float* top = held.output + n * 2 * outputRow;
    float* bottom = top + outputRow;
    for (int64_t x = 0; x < held.pixels; ++x, pixel += kChannels) {
      float32x4_t sum = bias;
      for (int v = 0; v < kVectors; ++v) {
        const float32x4_t values = vld1q_f32(pixel + v * kLanes);
        sum = vfmaq_laneq_f32(sum, rows[4 * v + 0], values, 0);
        sum = vfmaq_laneq_f32(sum, rows[4 * v + 1], values, 1);
        sum = vfmaq_laneq_f32(sum, rows[4 * v + 2], values, 2);
        sum = vfmaq_laneq_f32(sum, rows[4 * v + 3], values, 3);
      }
      if constexpr (kLogistic) sum = Logistic(sum, logistic);
      vst1_f32(top + 2 * x, vget_low_f32(sum));
      vst1_f32(bottom + 2 * x, vget_high_f32(sum));
    }
  }
}

class TiledDeconvolutionStep final : public Step {
 public:
  // `weights` as ONNX gives them: (channels, outputs, tile height, tile width).
  TiledDeconvolutionStep(const Shape& input, const Tensor& weights, const float* bias)
      : batch(input[0]),
        channels(input[1]),
        height(input[2]),
        width(input[3]),
        outputs(weights.shape[1]),
        tileHeight(weights.shape[2]),
        tileWidth(weights.shape[3]) {
    const int64_t tile = TileCount();
    blocks = (tile + kLanes - 1) / kLanes;
    // What channel c adds to the tile, by tile row, tile column, then output, in blocks of four
    // values: all channels' first block, then their second, so that a block reads in order.
    matrix.assign(static_cast<size_t>(channels * blocks * kLanes), 0.0f);
    const float* from = weights.Data<float>();
    const int64_t taps = tileHeight * tileWidth;
    for (int64_t c = 0; c < channels; ++c) {
      for (int64_t o = 0; o < outputs; ++o) {
        for (int64_t t = 0; t < taps; ++t) {
          const int64_t n = t * outputs + o;
          matrix[static_cast<size_t>((n / kLanes * channels + c) * kLanes + n % kLanes)] =
              from[(c * outputs + o) * taps + t];
        }
      }
    }
    biases.assign(static_cast<size_t>(blocks * kLanes), 0.0f);
    if (bias) {
      for (int64_t t = 0; t < tile; ++t) biases[static_cast<size_t>(t)] = bias[t % outputs];
    }
  }

  int64_t TileCount() const { return tileHeight * tileWidth * outputs; }
  int64_t HeldBytes() const {
    return static_cast<int64_t>((matrix.size() + biases.size()) * sizeof(float));
  }
  size_t ScratchBytes() const { return static_cast<size_t>(blocks * kLanes) * sizeof(float); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> views,
           std::span<std::byte> scratch) override {
    const float* input = inputs[0].Data<const float>();
    float* output = views[0].Data<float>();
    if (HeldVectors() > 0) {
      const HeldTiles held{matrix.data(), biases.data(), input, output, batch * height, width};
      if (logistic) return HeldRowsOf<true>(held);
      return HeldRowsOf<false>(held);
    }
    float* tile = reinterpret_cast<float*>(scratch.data());
    const float* weights = matrix.data();
    const float* bias = biases.data();
    const int64_t pixels = width, lines = batch * height, depth = channels, tiles = blocks;
    const int64_t rows = tileHeight, tileRow = tileWidth * outputs;
    const int64_t outputRow = width * tileRow;
    for (int64_t n = 0; n < lines; ++n) {
      float* band = output + n * rows * outputRow;
      for (int64_t x = 0; x < pixels; ++x) {
        Product(weights, bias, depth, tiles, input + (n * pixels + x) * depth, tile);
        for (int64_t row = 0; row < rows; ++row) {
          CopyFloats(tile + row * tileRow, tileRow, band + row * outputRow + x * tileRow);
        }
      }
    }
  }

  template <bool kLogistic>
  void HeldRowsOf(const HeldTiles& held) const {
    switch (HeldVectors()) {
      case 1:
        return HeldTileRows<1, kLogistic>(held);
      case 2:
        return HeldTileRows<2, kLogistic>(held);
      case 3:
        return HeldTileRows<3, kLogistic>(held);
      default:
        return HeldTileRows<4, kLogistic>(held);
    }
  }

  // A Sigmoid after the step, where the whole matrix is held in registers: the logistic of each
  // pixel's sums as they are stored saves the Sigmoid its pass over the enlarged map.
  bool Absorb(PrepareContext& next, size_t operand) override {
    if (logistic || operand != 0 || HeldVectors() == 0 || next.OpType() != "Sigmoid" ||
        next.OutputCount() != 1 || !FloatInputs(next)) {
      return false;
    }
    logistic = true;
    return true;
  }

  // The vectors of channels that HeldTileRows takes for this node, or 0 where it does not fit.
  int64_t HeldVectors() const {
    const bool fits = tileHeight == 2 && tileWidth * outputs == 2 && channels % kLanes == 0 &&
                      channels <= 4 * kLanes;
    return fits ? channels / kLanes : 0;
  }

  // The constant weights and bias live in `matrix` and `biases`.
  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  int64_t batch, channels, height, width, outputs, tileHeight, tileWidth;
  int64_t blocks = 0;
  std::vector<float> matrix, biases;
  bool logistic = false;  // Whether the step has taken in a Sigmoid.
};

// Each axis of the window steps by its kernel, with nothing added or cut at the ends.
bool KernelTilesOutput(const PlaneWindow& window) {
  return std::ranges::all_of(window, [](const PlaneAxis& axis) {
    return axis.stride == axis.kernel && axis.dilation == 1 && axis.padBegin == 0 &&
           axis.padEnd == 0;
  });
}

}  // namespace

std::unique_ptr<Step> ClaimTiledDeconvolution(PrepareContext& context) {
  const Tensor* weights = ConstantFilter(context);
  if (!weights || context.FindAttribute("output_shape") || context.Int("group", 1) != 1) {
    return nullptr;
  }
  const ValueInfo& input = context.Input(0);
  if (weights->shape[0] != input.shape[1]) return nullptr;
  const std::vector<int64_t> added = context.Ints("output_padding", {0, 0});
  if (std::ranges::any_of(added, [](int64_t value) { return value != 0; })) return nullptr;
  const float* bias = nullptr;
  if (!ReadConstantBias(context, weights->shape[1], bias)) return nullptr;
  const std::optional<PlaneWindow> window =
      ReadFilterWindow(context, input.shape, weights->shape, true);
  if (!window || !KernelTilesOutput(*window)) return nullptr;
  auto step = std::make_unique<TiledDeconvolutionStep>(input.shape, *weights, bias);
  context.HoldBytes(step->HeldBytes());
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
