#include "runtime/dnnl/doubling_resize.h"

#include "cpu/cpu_features.h"

namespace ns_qim::runtime {
namespace {

class DoublingResize final : public Step {
 public:
  DoublingResize(int64_t images, int64_t height, int64_t width, int64_t channels)
      : images(images), height(height), width(width), channels(channels) {}

  size_t ScratchBytes() const { return width * channels * sizeof(float); }

  // Output row 2i lies a quarter of a row above input row i, and row 2i + 1 a quarter below; the
  // rows beyond the edges are the edges themselves.
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t rowFloats = width * channels;
    auto* blended = reinterpret_cast<float*>(scratch.data());
    for (int64_t n = 0; n < images; ++n) {
      const float* x = inputs[0].Data<float>() + n * height * rowFloats;
      float* y = outputs[0].Data<float>() + n * 4 * height * rowFloats;
      for (int64_t i = 0; i < height; ++i) {
        const float* near = x + i * rowFloats;
        const float* above = x + (i > 0 ? i - 1 : 0) * rowFloats;
        const float* below = x + (i + 1 < height ? i + 1 : i) * rowFloats;
        BlendRows(near, above, rowFloats, blended);
        DoubleRow(blended, width, channels, y + 2 * i * 2 * rowFloats);
        BlendRows(near, below, rowFloats, blended);
        DoubleRow(blended, width, channels, y + (2 * i + 1) * 2 * rowFloats);
      }
    }
  }

 private:
  int64_t images;
  int64_t height;
  int64_t width;
  int64_t channels;
};

}  // namespace

bool HasDoublingResize() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

std::unique_ptr<Step> DoublingResizeStep(int64_t images, int64_t height, int64_t width,
                                         int64_t channels, PrepareContext& context) {
  auto step = std::make_unique<DoublingResize>(images, height, width, channels);
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime
