// ConvTranspose: each group multiplies the transposed filters by a block of input positions,
// which gives every tap's contribution to the output, then adds those into the output plane
// where the taps land. Taps that land outside the output (the pads) are dropped.
#include <algorithm>
#include <string>

#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_gemm.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t RoundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// Contributions held at once: (filters x taps) rows of a block of input positions.
constexpr int64_t kContributionFloats = 64 * 1024;

struct TransposedShape : GroupedWindow {
  int64_t Rows() const { return GroupFilters() * window.KernelVolume(); }
  // Input positions per block.
  int64_t Block() const {
    const int64_t block =
        std::max<int64_t>(kRhsPanel, kContributionFloats / Rows() / kRhsPanel * kRhsPanel);
    return std::min(block, RoundUp(window.InputPlane(), kRhsPanel));
  }
  size_t ContributionFloats() const { return static_cast<size_t>(RoundUp(Rows() * Block(), 16)); }
};

// Offset of tap `k` of an axis from i * stride.
int64_t TapOffset(const WindowAxis& axis, int64_t k) { return k * axis.dilation - axis.padBegin; }

class DeconvolutionStep final : public Step {
 public:
  DeconvolutionStep(const TransposedShape& shape, const Tensor* weights)
      : s_(shape), weights_(weights) {}

  // Packed once the step is kept, which a primitive library's claim or folding at load spares.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    if (!weights_) return;
    for (int64_t g = 0; g < s_.groups; ++g) {
      packed_.emplace_back(Filters(weights_->Data<float>(), g), s_.Rows(), s_.GroupChannels(),
                           true);
    }
  }

  bool ReadsAtRun(size_t input) const override { return input != 1 || packed_.empty(); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t inPlane = s_.window.InputPlane();
    const int64_t outPlane = s_.window.OutputPlane();
    const int64_t block = s_.Block();
    const float* bias = inputs.size() > 2 ? inputs[2].Data<const float>() : nullptr;
    auto* contributions = reinterpret_cast<float*>(scratch.data());
    float* gemmScratch = contributions + s_.ContributionFloats();
    for (int64_t n = 0; n < s_.batch; ++n) {
      for (int64_t g = 0; g < s_.groups; ++g) {
        const float* image =
            inputs[0].Data<const float>() + (n * s_.channels + g * s_.GroupChannels()) * inPlane;
        float* out = outputs[0].Data<float>() + (n * s_.filters + g * s_.GroupFilters()) * outPlane;
        for (int64_t m = 0; m < s_.GroupFilters(); ++m) {
          std::fill_n(out + m * outPlane, outPlane, bias ? bias[g * s_.GroupFilters() + m] : 0.0f);
        }
        // Packed weights are not handed to the step, whose view of them then has no data.
        const StridedPanels strided(
            packed_.empty() ? Filters(inputs[1].Data<const float>(), g) : MatrixRef{}, true);
        const PanelSource& filters =
            packed_.empty() ? static_cast<const PanelSource&>(strided) : packed_[g];
        for (int64_t start = 0; start < inPlane; start += block) {
          const int64_t count = std::min(block, inPlane - start);
          Gemm(s_.Rows(), count, s_.GroupChannels(), filters,
               StridedPanels({image + start, inPlane, 1}, false), 1, false, contributions, count,
               gemmScratch);
          Scatter(contributions, start, count, out);
        }
      }
    }
  }

 private:
  // The filters of group g as the left operand: row (filter, tap), column input channel.
  MatrixRef Filters(const float* weights, int64_t g) const {
    return {weights + g * s_.GroupChannels() * s_.Rows(), 1, s_.Rows()};
  }

  // Adds the contributions of input positions [start, start + count) into the output planes.
  void Scatter(const float* contributions, int64_t start, int64_t count, float* out) const {
    const auto& [az, ay, ax] = s_.window.axes;
    const int64_t taps = s_.window.KernelVolume();
    const int64_t outPlane = s_.window.OutputPlane();
    for (int64_t row = 0; row < s_.Rows(); ++row) {
      const int64_t tap = row % taps;
      float* plane = out + row / taps * outPlane;
      const float* source = contributions + row * count;
      const int64_t offZ = TapOffset(az, tap / (ay.kernel * ax.kernel));
      const int64_t offY = TapOffset(ay, tap / ax.kernel % ay.kernel);
      const int64_t offX = TapOffset(ax, tap % ax.kernel);
      const IndexRange across = InsideRange(ax.input, ax.stride, offX, ax.output);
      int64_t iz = start / (ay.input * ax.input);
      int64_t iy = start / ax.input % ay.input;
      int64_t ix = start % ax.input;
      for (int64_t j = 0; j < count;) {
        const int64_t end = std::min(ax.input, ix + count - j);
        const int64_t oz = iz * az.stride + offZ;
        const int64_t oy = iy * ay.stride + offY;
        if (oz >= 0 && oz < az.output && oy >= 0 && oy < ay.output) {
          const int64_t line = (oz * ay.output + oy) * ax.output + offX;
          for (int64_t x = std::max(ix, across.lo); x < std::min(end, across.hi); ++x) {
            plane[line + x * ax.stride] += source[j + x - ix];
          }
        }
        j += end - ix;
        ix = 0;
        if (++iy == ay.input) {
          iy = 0;
          ++iz;
        }
      }
    }
  }

  TransposedShape s_;
  const Tensor* weights_;  // Where they are known at load.
  std::vector<PackedPanels> packed_;
};

}  // namespace

std::unique_ptr<Step> PrepareConvTranspose(PrepareContext& context) {
  CheckWindowOperands(context, "transposed convolution");
  const ValueInfo& x = context.Input(0);
  const ValueInfo& w = context.Input(1);
  TransposedShape shape;
  shape.batch = x.shape[0];
  shape.channels = x.shape[1];
  shape.groups = context.Int("group", 1);
  if (shape.groups < 1 || shape.groups > shape.channels || shape.channels % shape.groups != 0) {
    context.Refuse("group " + std::to_string(shape.groups) + " does not divide " +
                   std::to_string(shape.channels) + " channels");
  }
  if (w.shape[0] != shape.channels) {
    context.Refuse("the weights expect " + std::to_string(w.shape[0]) + " input channels, not " +
                   std::to_string(shape.channels));
  }
  if (w.shape[1] < 1) context.Refuse("the weights hold no filters");
  shape.filters = w.shape[1] * shape.groups;
  if (context.HasInput(2)) {
    const ValueInfo& b = context.Input(2);
    if (b.type != DataType::FLOAT || b.shape != Shape{shape.filters}) {
      context.Refuse("the bias is not a float vector of one value per filter");
    }
  }
  shape.window = ReadWindow(context, x.shape, std::span(w.shape).subspan(2), true);
  SizeTransposedWindow(context, shape.window);
  context.SetOutput(0, DataType::FLOAT,
                    WindowOutputShape(shape.window, shape.batch, shape.filters));
  context.AddWork(WorkProduct({shape.batch, shape.channels, shape.window.InputPlane(),
                               shape.GroupFilters(), shape.window.KernelVolume()}));
  context.RequestScratch((shape.ContributionFloats() +
                          GemmScratchFloats(shape.Rows(), shape.Block(), shape.GroupChannels())) *
                         sizeof(float));
  return std::make_unique<DeconvolutionStep>(shape, w.constant);
}

}  // namespace ns_qim::runtime
