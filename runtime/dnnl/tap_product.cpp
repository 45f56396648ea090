/*
 * Computes a deconvolution with non-overlapping taps one input row at a time. The constructor
 * repacks the weights into the lane order that TapProductRow expects, and Absorb may add an
 * activation before the step runs. For each row, Run has TapProductRow write the activated results
 * pixel after pixel into scratch, then spreads them over the kernelHeight output rows that the
 * input row produces.
 */
#include "runtime/dnnl/tap_product.h"

#include <algorithm>
#include <vector>

#include "cpu/cpu_features.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kVectorFloats = 8;

// Result k of a pixel is tap (i, j) of output m at k = (i * kw + j) * M + m, so that the results
// of one kernel row lie together as in the output row that they go to: kw * M floats.
class TapProduct final : public Step {
 public:
  // Up to 4 products a pixel are packed with two channels to a vector, more with one. Three
  // channels thus take 16 floats in the first form and 24 in the second. Lanes without a product
  // stay zero.
  TapProduct(const TapGeometry& geometry, const float* weights, const float* bias)
      : geometry(geometry),
        perPixel(geometry.Products() <= 4 ? 4 : 8),
        packed(perPixel == 4 ? (geometry.channels + 1) / 2 * kVectorFloats
                             : geometry.channels * kVectorFloats),
        offsets(perPixel) {
    const int64_t taps = geometry.kernelHeight * geometry.kernelWidth;
    const int64_t outputs = geometry.outputs;
    for (int64_t tap = 0; tap < taps; ++tap) {
      for (int64_t m = 0; m < outputs; ++m) {
        const int64_t k = tap * outputs + m;
        for (int64_t c = 0; c < geometry.channels; ++c) {
          // With 4 results a pixel, channel 3 and result 2 go to lane 1 * 8 + 4 + 1 = 13; with 8
          // results, to 3 * 8 + 2 = 26.
          const int64_t lane =
              perPixel == 4 ? c / 2 * kVectorFloats + 2 * k + c % 2 : c * kVectorFloats + k;
          packed[lane] = weights[(c * outputs + m) * taps + tap];
        }
        if (bias) offsets[k] = bias[m];
      }
    }
  }

  int64_t HeldBytes() const {
    return static_cast<int64_t>((packed.size() + offsets.size()) * sizeof(float));
  }
  // The narrow form works on groups of four pixels, so a row of 5 writes 8 and needs the three
  // spare ones.
  size_t ScratchBytes() const { return (geometry.width + 3) * perPixel * sizeof(float); }

  // Takes in one activation at most: once one is set, a further Sigmoid or Relu is refused and has
  // to remain a step of its own.
  bool Absorb(PrepareContext& next, size_t /*operand*/) override {
    if (activation != TapActivation::NONE || next.InputCount() != 1) return false;
    if (next.OpType() == "Sigmoid") {
      activation = TapActivation::SIGMOID;
    } else if (next.OpType() == "Relu") {
      activation = TapActivation::RELU;
    } else {
      return false;
    }
    return true;
  }

  // The weights and the bias are packed.
  bool ReadsAtRun(size_t input) const override { return input == 0; }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    auto* phases = reinterpret_cast<float*>(scratch.data());
    const TapGeometry& g = geometry;
    const int64_t run = g.kernelWidth * g.outputs;  // Floats of one kernel row, on both sides.
    const int64_t outRow = g.width * run;
    for (int64_t row = 0; row < g.images * g.height; ++row) {
      TapProductRow(x + row * g.width * g.channels, g.width, g.channels, packed.data(),
                    offsets.data(), perPixel, activation, phases);
      // Four results in two runs of two fill both output rows in a single pass over the scratch.
      if (perPixel == 4 && run == 2 && g.kernelHeight == 2) {
        float* to = y + row * g.kernelHeight * outRow;
        SplitPairs(phases, g.width, to, to + outRow);
        continue;
      }
      for (int64_t i = 0; i < g.kernelHeight; ++i) {
        float* to = y + (row * g.kernelHeight + i) * outRow;
        // Kernel row i starts i * run floats into each pixel's results. With two outputs and a 2 x
        // 2 kernel, run is 4 and the second row starts at 4.
        const float* from = phases + i * run;
        Place(from, to, run);
      }
    }
  }

 private:
  void Place(const float* from, float* to, int64_t run) const {
    const int64_t pixels = geometry.width;
    switch (run) {
      case 1:
        return PlaceRuns<1>(from, to, pixels);
      case 2:
        return PlaceRuns<2>(from, to, pixels);
      case 4:
        return PlaceRuns<4>(from, to, pixels);
      default:
        for (int64_t x = 0; x < pixels; ++x) std::copy_n(from + x * perPixel, run, to + x * run);
    }
  }

  // A count fixed at compile time lets the copy of a few floats become plain moves instead of a
  // call for every pixel.
  template <int64_t kRun>
  void PlaceRuns(const float* from, float* to, int64_t pixels) const {
    for (int64_t x = 0; x < pixels; ++x) std::copy_n(from + x * perPixel, kRun, to + x * kRun);
  }

  TapGeometry geometry;
  // Has to stay declared before packed and offsets, whose sizes are computed from it during
  // initialization.
  int perPixel;
  std::vector<float> packed;  // As TapProductRow reads them, zero beyond the products.
  std::vector<float> offsets;
  TapActivation activation = TapActivation::NONE;
};

}  // namespace

// Has to hold before TapProductStep is called, since offsets has room for 8 results at most: a 2 x
// 2 kernel fits with two outputs, but not with three, which make 12.
bool FitsTapProduct(const TapGeometry& geometry) {
  const bool vectors = (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma);
  return vectors && geometry.Products() <= kVectorFloats && geometry.channels > 0 &&
         geometry.width > 0;
}

std::unique_ptr<Step> TapProductStep(const TapGeometry& geometry, const float* weights,
                                     const float* bias, PrepareContext& context) {
  auto step = std::make_unique<TapProduct>(geometry, weights, bias);
  context.HoldBytes(step->HeldBytes());
  context.RequestScratch(step->ScratchBytes());
  return step;
}

}  // namespace ns_qim::runtime
