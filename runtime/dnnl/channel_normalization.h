// Inference BatchNormalization with constant statistics, as factors per channel computed once at
// load, for the steps of this folder that apply it to channels-last values: its own step, and a
// Concat that writes its result normalised.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/dnnl/channel_loops.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

struct ChannelNormalization {
  std::vector<float> parameters;  // Means, then factors, then biases; one per channel each.
  int64_t channels = 0;
  bool clampAtZero = false;  // A Relu after the normalisation, applied in the same pass.

  // The rows of the channels from `first` on, `count` of them.
  ChannelNormalizationRows Rows(int64_t first, int64_t count) const;
  // Takes in `next` where it is the one Relu that may follow: true and clamps at zero then.
  bool AbsorbRelu(const PrepareContext& next);
};

// The normalisation of a BatchNormalization node over images or sequences whose operand 0 is
// `x`, with constant statistics per channel; none for another node. Its factors are the plain
// operator's, so that both give the same values.
std::optional<ChannelNormalization> NormalizationOf(const PrepareContext& node);

// Applies the rows to `pixels` pixels of x, `xStride` floats apart, writing y, `yStride` apart:
// with AVX2 where the processor has it, else in the plain operator's order of rounding.
void NormalizeChannelsLast(const ChannelNormalizationRows& rows, const float* x, int64_t xStride,
                           float* y, int64_t yStride, int64_t pixels);

}  // namespace ns_qim::runtime
