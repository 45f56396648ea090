// Depthwise 2-D convolutions, one filter a channel, over values that lie channels last, with the
// activations and the sum that follow them applied as the results are stored. Eight channels are
// one AVX2 vector; a row of taps is loaded once into registers and each source pixel once for the
// several results of a block that read it, so that the loop is bound by its multiply-adds. Taps
// that fall into the padding are skipped rather than multiplied by zeros, and Swish or HardSwish
// costs no pass of its own over the result.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dnnl/convolution_plan.h"

namespace ns_qim::runtime {

inline constexpr int64_t kDepthwiseLanes = 8;  // Channels of one vector.

// The dimensions that the kernel walks, from a checked convolution shape.
struct DepthwiseGeometry {
  int64_t batch = 0;
  int64_t inHeight = 0;
  int64_t inWidth = 0;
  int64_t channels = 0;
  int64_t outHeight = 0;
  int64_t outWidth = 0;
  int64_t outChannels = 0;  // The same as `channels`.
  int64_t kernelHeight = 0;
  int64_t kernelWidth = 0;
  int64_t strideY = 1;
  int64_t strideX = 1;
  int64_t dilationY = 1;  // 1 for neighbouring taps.
  int64_t dilationX = 1;
  int64_t padTop = 0;
  int64_t padLeft = 0;

  int64_t Blocks() const { return (channels + kDepthwiseLanes - 1) / kDepthwiseLanes; }
  // Floats of the packed weights, and of the padded bias.
  int64_t WeightFloats() const { return Blocks() * kernelHeight * kernelWidth * kDepthwiseLanes; }
  int64_t BiasFloats() const { return Blocks() * kDepthwiseLanes; }
};

// What a run does to each result before it stores it, in the order of the stages.
enum class DepthwiseStage : uint8_t {
  ADD,         // The addend, a tensor of the result's shape and layout.
  CLAMP,       // To [low, high]: ReLU and Clip.
  HARD_SWISH,  // x * min(max(x / 6 + 1/2, 0), 1).
  SWISH,       // x / (1 + e^-x).
};
inline constexpr size_t kMostDepthwiseStages = 4;

struct DepthwiseTail {
  std::array<DepthwiseStage, kMostDepthwiseStages> stages{};
  size_t count = 0;
  float low = -__builtin_inff();  // Of the one CLAMP stage.
  float high = __builtin_inff();
  const float* addend = nullptr;  // Of the one ADD stage, set for each run.

  // Appends a stage; false where the tail is full or would hold a second ADD or CLAMP.
  bool Append(DepthwiseStage stage);
};

// Whether the kernel runs the shape on this processor: 2-D, one filter a channel, a kernel 3 or 5
// taps wide and at most 7 high, strides of 1 or 2 and dilations of 1 or 2 across.
bool SuitsDepthwise(const ConvolutionShape& shape);
// Whether the kernel outruns the library on a shape that it suits, with or without a Swish after
// it. Measured on one AVX2 core: over undilated windows the library's generated kernel, with
// ReLU, Clip or HardSwish as its post-op, is as fast or faster, and with Swish as a pass of ours
// after it still 2 to 3 % faster on 3 x 3 windows; on 5 x 5 windows with Swish ours takes 4 to 9 %
// less. Over dilated windows the library multiplies every tap of a padded copy, where ours skips
// those that meet only padding (10 % less on a 9 x 16 map).
bool DepthwiseRepays(const ConvolutionShape& shape, bool swishAfter);
DepthwiseGeometry DepthwiseGeometryOf(const ConvolutionShape& shape);

// The weights {channels, 1, kernelHeight, kernelWidth} as the kernel reads them: for each block
// of eight channels, each tap, the block's eight channels, zero past the last channel. Writes
// WeightFloats() floats.
void PackDepthwiseWeights(const DepthwiseGeometry& geometry, const float* weights, float* packed);

// `bias` holds BiasFloats() floats, zero past the last channel, or is null.
void RunDepthwise(const DepthwiseGeometry& geometry, const float* source, const float* weights,
                  const float* bias, const DepthwiseTail& tail, float* result);

}  // namespace ns_qim::runtime
