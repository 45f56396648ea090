/*
 * Doubles images one output row at a time: two input rows are blended into the scratch buffer, and
 * that row is then widened into the result. The step only loops over images and rows, while
 * DoubledRow holds the arithmetic and keeps no state, so it can also produce single rows for a
 * caller that got the geometry from DoublingOf.
 */
#include "runtime/dnnl/doubling_resize.h"

#include <algorithm>

#include "cpu/cpu_features.h"

namespace ns_qim::runtime {
namespace {

class DoublingResize final : public Step {
 public:
  explicit DoublingResize(const Doubling& doubling) : doubling(doubling) {}

  // One input row is enough, as each output row is finished before the next overwrites the blend.
  size_t ScratchBytes() const { return doubling.width * doubling.channels * sizeof(float); }
  const Doubling& Geometry() const { return doubling; }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    auto* blended = reinterpret_cast<float*>(scratch.data());
    const int64_t rowFloats = doubling.OutputRowFloats();
    for (int64_t n = 0; n < doubling.images; ++n) {
      for (int64_t row = 0; row < 2 * doubling.height; ++row) {
        // Rows count on through the images: with a height of 3, row 2 of image 1 is row 1 * 6 + 2
        // = 8 of the result.
        DoubledRow(doubling, x, n, row, blended, y + (n * 2 * doubling.height + row) * rowFloats);
      }
    }
  }

 private:
  Doubling doubling;
};

}  // namespace

bool HasDoublingResize() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

// Output row 2i lies a quarter of a row above input row i, and row 2i + 1 a quarter below; the
// rows beyond the edges are the edges themselves.
void DoubledRow(const Doubling& doubling, const float* x, int64_t image, int64_t row,
                float* blended, float* out) {
  const int64_t rowFloats = doubling.width * doubling.channels;
  const int64_t i = row / 2;
  // With a height of 3, row 4 blends input row 2 with row 1, while row 5 would need row 3 and gets
  // row 2 again. Blending a row with itself returns its values, as the weights add up to 1.
  const int64_t neighbour =
      row % 2 == 0 ? (i > 0 ? i - 1 : 0) : std::min(i + 1, doubling.height - 1);
  const float* rows = x + image * doubling.height * rowFloats;
  BlendRows(rows + i * rowFloats, rows + neighbour * rowFloats, rowFloats, blended);
  DoubleRow(blended, doubling.width, doubling.channels, out);
}

std::optional<Doubling> DoublingOf(const Step& step) {
  const auto* resize = dynamic_cast<const DoublingResize*>(&step);
  return resize ? std::optional(resize->Geometry()) : std::nullopt;
}

std::unique_ptr<Step> DoublingResizeStep(const Doubling& doubling, PrepareContext& context) {
  auto step = std::make_unique<DoublingResize>(doubling);
  context.RequestScratch(step->ScratchBytes());
  // Both sides must be channels last, because the row kernels take the channels of a pixel as
  // neighbours in memory.
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime
