#include "runtime/dnnl/tile_average.h"

#include <algorithm>

namespace ns_qim::runtime {
namespace {

class TileAverage final : public Step {
 public:
  explicit TileAverage(const TileGeometry& geometry)
      : g(geometry),
        used(geometry.outWidth * geometry.kernelWidth * geometry.channels),
        scale(1.0f / static_cast<float>(geometry.kernelHeight * geometry.kernelWidth)) {}

  size_t ScratchBytes() const { return used * sizeof(float); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    auto* band = reinterpret_cast<float*>(scratch.data());
    const int64_t rowFloats = g.width * g.channels;
    for (int64_t n = 0; n < g.images; ++n) {
      for (int64_t oy = 0; oy < g.outHeight; ++oy) {
        const float* first = x + (n * g.height + oy * g.kernelHeight) * rowFloats;
        SumRows(first, rowFloats, band);
        AverageColumns(band, y + (n * g.outHeight + oy) * g.outWidth * g.channels);
      }
    }
  }

 private:
  // The band's kh rows, added element by element, which the compiler does in vectors.
  void SumRows(const float* __restrict first, int64_t rowFloats, float* __restrict band) const {
    std::copy_n(first, used, band);
    for (int64_t i = 1; i < g.kernelHeight; ++i) {
      const float* __restrict row = first + i * rowFloats;
      for (int64_t e = 0; e < used; ++e) band[e] += row[e];
    }
  }

  void AverageColumns(const float* __restrict band, float* __restrict out) const {
    const int64_t c = g.channels;
    for (int64_t ox = 0; ox < g.outWidth; ++ox, out += c) {
      const float* window = band + ox * g.kernelWidth * c;
      std::copy_n(window, c, out);
      for (int64_t j = 1; j < g.kernelWidth; ++j) {
        for (int64_t k = 0; k < c; ++k) out[k] += window[j * c + k];
      }
      for (int64_t k = 0; k < c; ++k) out[k] *= scale;
    }
  }

  TileGeometry g;
  int64_t used;  // Floats of a row that the windows cover.
  float scale;
};

}  // namespace

std::unique_ptr<Step> TileAverageStep(const TileGeometry& geometry, PrepareContext& context) {
  auto step = std::make_unique<TileAverage>(geometry);
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime
