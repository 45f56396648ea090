/*
 * Averages non-overlapping windows of channels-last images, channel by channel. Run walks the
 * images, then the bands of kernelHeight rows, and has SumRows add up the rows of each window. A
 * window as wide as the image is summed straight into the output; for others the row sums go to
 * scratch and their pixels are added up afterwards.
 */
#include "runtime/dnnl/tile_average.h"

#include <algorithm>

#include "cpu/cpu_features.h"

namespace ns_qim::runtime {
namespace {

// A window whose rows span the image's width lies in one run of memory, a row of pixels of C
// values each; another is kh rows of kw * C values, whose kw pixels are then added up.
class TileAverage final : public Step {
 public:
  explicit TileAverage(const TileGeometry& geometry)
      : g(geometry),
        spansRows(geometry.kernelWidth == geometry.width),
        scale(1.0f / static_cast<float>(geometry.kernelHeight * geometry.kernelWidth)) {}

  // One window row of sums is enough, as each window is finished before the next begins.
  size_t ScratchBytes() const { return spansRows ? 0 : g.kernelWidth * g.channels * sizeof(float); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    auto* sums = reinterpret_cast<float*>(scratch.data());
    const int64_t c = g.channels;
    const int64_t rowFloats = g.width * c;
    for (int64_t n = 0; n < g.images; ++n) {
      for (int64_t oy = 0; oy < g.outHeight; ++oy) {
        // Images are stepped by their full height, so rows below the last whole window are passed
        // over.
        const float* band = x + (n * g.height + oy * g.kernelHeight) * rowFloats;
        float* out = y + (n * g.outHeight + oy) * g.outWidth * c;
        if (spansRows) {
          SumRows(band, g.kernelHeight * g.width, c, c, out);
          for (int64_t k = 0; k < c; ++k) out[k] *= scale;
          continue;
        }
        // With a 2 x 2 kernel, 3 channels and a width of 4, window 1 starts 6 floats into the band
        // and its two rows lie 12 apart.
        for (int64_t ox = 0; ox < g.outWidth; ++ox, out += c) {
          SumRows(band + ox * g.kernelWidth * c, g.kernelHeight, rowFloats, g.kernelWidth * c,
                  sums);
          for (int64_t k = 0; k < c; ++k) {
            // In that example sums holds 6 floats, and channel k is (sums[k] + sums[3 + k]) *
            // 0.25.
            float total = sums[k];
            for (int64_t j = 1; j < g.kernelWidth; ++j) total += sums[j * c + k];
            out[k] = total * scale;
          }
        }
      }
    }
  }

 private:
  TileGeometry g;
  bool spansRows;
  float scale;
};

}  // namespace

bool HasTileAverage() { return (CpuFeatures & kCpuAvx2) != 0; }

std::unique_ptr<Step> TileAverageStep(const TileGeometry& geometry, PrepareContext& context) {
  auto step = std::make_unique<TileAverage>(geometry);
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime
