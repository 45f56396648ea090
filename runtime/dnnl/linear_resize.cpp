#include "runtime/dnnl/linear_resize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/layout.h"

namespace ns_qim::runtime {
namespace {

// Where output coordinate i reads along one axis: value[first] + weight * (value[second] -
// value[first]), in units of the axis' pixels.
struct Tap {
  int64_t first = 0;
  int64_t second = 0;
  float weight = 0;
};

// Half-pixel coordinates: output pixel i's centre lies at (i + 0.5) / scale - 0.5 in the input,
// clamped to the first and last pixels, where both taps are the same pixel.
std::vector<Tap> TapsOf(int64_t in, int64_t out) {
  const float scale = static_cast<float>(out) / static_cast<float>(in);
  std::vector<Tap> taps(static_cast<size_t>(out));
  for (int64_t i = 0; i < out; ++i) {
    const float at = std::max(0.0f, (static_cast<float>(i) + 0.5f) / scale - 0.5f);
    const auto first = std::min(static_cast<int64_t>(at), in - 1);
    const int64_t second = std::min(first + 1, in - 1);
    taps[i] = {first, second, first == second ? 0.0f : at - static_cast<float>(first)};
  }
  return taps;
}

class LinearResize final : public Step {
 public:
  LinearResize(const Shape& in, const Shape& out)
      : images(in[0]),
        channels(in[1]),
        height(in[2]),
        width(in[3]),
        outHeight(out[2]),
        outWidth(out[3]),
        rows(TapsOf(in[2], out[2])),
        columns(TapsOf(in[3], out[3])) {}

  // Two rows interpolated along the width, each of outWidth x channels floats.
  size_t ScratchBytes() const {
    return 2 * static_cast<size_t>(outWidth * channels) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t inRow = width * channels;
    const int64_t outRow = outWidth * channels;
    float* held[2] = {reinterpret_cast<float*>(scratch.data()),
                      reinterpret_cast<float*>(scratch.data()) + outRow};
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    for (int64_t n = 0; n < images; ++n, x += height * inRow) {
      // Which input row each held row is, so that rows read by consecutive outputs are
      // interpolated along the width once.
      int64_t heldRow[2] = {-1, -1};
      const auto row = [&](int64_t source, int64_t keep) -> const float* {
        for (int slot = 0; slot < 2; ++slot) {
          if (heldRow[slot] == source) return held[slot];
        }
        const int slot = heldRow[0] == keep ? 1 : 0;
        AlongWidth(x + source * inRow, held[slot]);
        heldRow[slot] = source;
        return held[slot];
      };
      for (int64_t oy = 0; oy < outHeight; ++oy, y += outRow) {
        const Tap& tap = rows[oy];
        const float* top = row(tap.first, tap.second);
        const float* bottom = row(tap.second, tap.first);
        const float weight = tap.weight;
        for (int64_t i = 0; i < outRow; ++i) y[i] = top[i] + weight * (bottom[i] - top[i]);
      }
    }
  }

  bool ReadsAtRun(size_t input) const override { return input == 0; }

  std::unique_ptr<Step> RowMajorResult(size_t& scratchBytes) const override;

 private:
  void AlongWidth(const float* source, float* row) const {
    for (int64_t ox = 0; ox < outWidth; ++ox, row += channels) {
      const Tap& tap = columns[ox];
      const float* left = source + tap.first * channels;
      const float* right = source + tap.second * channels;
      for (int64_t c = 0; c < channels; ++c) row[c] = left[c] + tap.weight * (right[c] - left[c]);
    }
  }

  int64_t images, channels, height, width, outHeight, outWidth;
  std::vector<Tap> rows;
  std::vector<Tap> columns;
};

// The same resampling with a row-major result: the source, which is much the smaller, is turned
// to row-major into the scratch memory, and each of its planes is then resampled as an image of
// one channel, which gives every value as the channels-last step does.
class RowMajorLinearResize final : public Step {
 public:
  explicit RowMajorLinearResize(const Shape& planes, const Shape& out)
      : planes(planes),
        resize(Shape{planes[0] * planes[1], 1, planes[2], planes[3]},
               Shape{planes[0] * planes[1], 1, out[2], out[3]}),
        transpose(MakeTransposeStep(Layout::ROW_MAJOR)) {}

  // The source's planes, then what the resampling of one plane needs.
  size_t PlaneBytes() const {
    const size_t bytes = static_cast<size_t>(ElementCount(planes)) * sizeof(float);
    return (bytes + kAlignment - 1) / kAlignment * kAlignment;
  }
  size_t ScratchBytes() const { return PlaneBytes() + resize.ScratchBytes(); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const TensorView rowMajor{DataType::FLOAT, planes, scratch.data()};
    transpose->Run(inputs.first(1), {&rowMajor, 1}, {});
    resize.Run({&rowMajor, 1}, outputs, scratch.subspan(PlaneBytes()));
  }

  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  static constexpr size_t kAlignment = 64;  // As each run's scratch memory is.

  Shape planes;  // The source in row-major order: N, C, H, W.
  LinearResize resize;
  std::unique_ptr<Step> transpose;
};

std::unique_ptr<Step> LinearResize::RowMajorResult(size_t& scratchBytes) const {
  auto step = std::make_unique<RowMajorLinearResize>(Shape{images, channels, height, width},
                                                     Shape{images, channels, outHeight, outWidth});
  scratchBytes = step->ScratchBytes();
  return step;
}

}  // namespace

bool SuitsLinearResize(const Shape& in) { return in.size() == 4 && in[1] < 32; }

std::unique_ptr<Step> LinearResizeStep(PrepareContext& context, const Shape& in, const Shape& out) {
  auto step = std::make_unique<LinearResize>(in, out);
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime
