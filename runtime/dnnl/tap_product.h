// A deconvolution whose kernel tiles the result without overlap (kernel == stride, no pads, one
// group) gives every output pixel one tap of one input pixel: each input pixel's few taps are dot
// products of its channels, which this step computes in vectors and writes straight into their
// places. The library runs such a product of few output channels as a 1 x 1 convolution at a
// fraction of its speed, and a copy then has to place the results.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// X (N, C, H, W) and the result (N, M, H * kh, W * kw), both channels last; W (C, M, kh, kw).
struct TapGeometry {
  int64_t images = 0;
  int64_t channels = 0;  // C
  int64_t height = 0;
  int64_t width = 0;
  int64_t outputs = 0;  // M
  int64_t kernelHeight = 0;
  int64_t kernelWidth = 0;

  int64_t Products() const { return outputs * kernelHeight * kernelWidth; }
};

// Whether this processor runs the step (AVX2 and FMA) and a pixel's products fit in one vector.
bool FitsTapProduct(const TapGeometry& geometry);

enum class TapActivation : uint8_t { NONE, RELU, SIGMOID };

// The products of one row of `pixels` input pixels of `channels` values each: `perPixel` (4 or 8)
// results a pixel, written pixel after pixel to `phases`, which holds room for three pixels more
// than the row. `weights` holds rows of 8 floats: for 8 results a pixel one row a channel, result
// k in lane k; for 4, one row a pair of channels, result k of channel c in lane 2k + c % 2, zero
// beyond the last channel. `bias` holds one value a result. Reads nothing beyond the row.
void TapProductRow(const float* x, int64_t pixels, int64_t channels, const float* weights,
                   const float* bias, int perPixel, TapActivation activation, float* phases);

// Of a row of `pixels` pixels of four results each, the first two of each pixel side by side to
// `first` and the other two to `second`: the two rows of a 2 x 2 kernel's taps of one output.
void SplitPairs(const float* phases, int64_t pixels, float* first, float* second);

// `bias` may be null. The step takes in a Sigmoid or a Relu that follows it.
std::unique_ptr<Step> TapProductStep(const TapGeometry& geometry, const float* weights,
                                     const float* bias, PrepareContext& context);

}  // namespace ns_qim::runtime
