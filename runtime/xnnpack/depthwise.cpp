// Depthwise convolutions, channels last, in rows of our own. XNNPACK looks up every tap of every
// output pixel in a table of pointers, which for a few channels costs more than the arithmetic;
// here each block of channels keeps its filter in registers along a row.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/depthwise_rows.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

// The first output column whose taps all land in the row, and the end of such columns.
std::pair<int64_t, int64_t> InteriorColumns(const PlaneAxis& axis) {
  const int64_t begin = std::min((axis.padBegin + axis.stride - 1) / axis.stride, axis.Output());
  const int64_t last = axis.input - 1 + axis.padBegin - (axis.kernel - 1) * axis.dilation;
  const int64_t end = last < 0 ? 0 : std::min(last / axis.stride + 1, axis.Output());
  // Loading a block's filter into registers pays off only along a few columns; a narrower
  // interior goes column by column like the ends.
  constexpr int64_t kNarrowest = 4;
  return {begin, end - begin >= kNarrowest ? end : begin};
}

class DepthwiseStep final : public Step {
 public:
  DepthwiseStep(const PlaneWindow& window, int64_t batch, int64_t channels, const float* weights,
                const float* bias, size_t operands)
      : rows(window[0]), batch(batch), operands(operands) {
    const PlaneAxis& columns = window[1];
    const int64_t taps = rows.kernel * columns.kernel;
    const int64_t packedCount = PackedDepthwiseCount(channels, taps);
    packed.resize(static_cast<size_t>(packedCount));
    PackDepthwiseWeights(weights, channels, taps, packed.data());
    biases.assign(static_cast<size_t>(packedCount / taps), 0.0f);
    if (bias) std::copy_n(bias, channels, biases.begin());
    zeros.assign(static_cast<size_t>(columns.input * channels + 4), 0.0f);
    const auto [begin, end] = InteriorColumns(columns);
    geometry = {.channels = channels,
                .inputWidth = columns.input,
                .outputWidth = columns.Output(),
                .kernelHeight = rows.kernel,
                .kernelWidth = columns.kernel,
                .strideWidth = columns.stride,
                .dilationWidth = columns.dilation,
                .padLeft = columns.padBegin,
                .interiorBegin = begin,
                .interiorEnd = end,
                .weights = packed.data(),
                .bias = biases.data(),
                .zeros = zeros.data(),
                .activation = {}};
  }

  int64_t HeldBytes() const {
    return static_cast<int64_t>((packed.size() + biases.size() + zeros.size()) * sizeof(float));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const int64_t inputRow = geometry.inputWidth * geometry.channels;
    const int64_t outputRow = geometry.outputWidth * geometry.channels;
    const int64_t outputHeight = rows.Output();
    const float* input = inputs[0].Data<const float>();
    float* output = outputs[0].Data<float>();
    const float* residual = sums ? inputs[operands].Data<const float>() : nullptr;
    const float* kernelRows[kMostRows];
    for (int64_t n = 0; n < batch; ++n) {
      const float* plane = input + n * rows.input * inputRow;
      for (int64_t y = 0; y < outputHeight; ++y) {
        for (int64_t ky = 0; ky < rows.kernel; ++ky) {
          const int64_t row = y * rows.stride - rows.padBegin + ky * rows.dilation;
          kernelRows[ky] = row >= 0 && row < rows.input ? plane + row * inputRow : nullptr;
        }
        const int64_t at = (n * outputHeight + y) * outputRow;
        DepthwiseRow(geometry, kernelRows, output + at, residual ? residual + at : nullptr);
      }
    }
  }

  // An activation, then an addition of a value of the result's shape, as decoders join two
  // branches: each output then adds the other operand's value as it is stored, which saves the
  // addition a pass over the map. Nothing more is taken in after the addition.
  bool Absorb(PrepareContext& next, size_t operand) override {
    if (sums) return false;
    if (next.OpType() != "Add") {
      if (!geometry.activation.Absorb(next, operand)) return false;
      operands += next.InputCount() - 1;  // A Clip's bounds are handed to the step too.
      return true;
    }
    if (geometry.channels % 4 != 0 || !AddsComputedValueOfSameShape(next, operand)) return false;
    sums = true;
    return true;
  }

  // The filter lives in `packed`; the absorbed nodes' bounds are in `geometry`. An absorbed
  // addition's other operand is read.
  bool ReadsAtRun(size_t input) const override { return input == 0 || (sums && input == operands); }

  static constexpr int64_t kMostRows = 5;  // The tallest kernel that DepthwiseRowFits takes.

 private:
  PlaneAxis rows;
  int64_t batch;
  // The operands handed to the step before an absorbed addition's other one: the node's own and
  // those of the nodes it has taken in.
  size_t operands;
  bool sums = false;  // Whether the step has taken in an addition.
  std::vector<float> packed, biases, zeros;
  DepthwiseGeometry geometry;
};

}  // namespace

std::unique_ptr<Step> ClaimDepthwise(PrepareContext& context) {
  const Tensor* weights = ConstantFilter(context);
  if (!weights) return nullptr;
  const ValueInfo& input = context.Input(0);
  const int64_t channels = input.shape[1];
  const Shape& filter = weights->shape;
  if (context.Int("group", 1) != channels || filter[0] != channels || filter[1] != 1 ||
      !DepthwiseRowFits(filter[2], filter[3])) {
    return nullptr;
  }
  const float* bias = nullptr;
  if (!ReadConstantBias(context, channels, bias)) return nullptr;
  const std::optional<PlaneWindow> window = ReadFilterWindow(context, input.shape, filter);
  if (!window) return nullptr;
  auto step = std::make_unique<DepthwiseStep>(*window, input.shape[0], channels,
                                              weights->Data<float>(), bias, context.InputCount());
  context.HoldBytes(step->HeldBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
