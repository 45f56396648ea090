// 3 x 3 convolutions whose groups each take eight channels to eight, over values that lie
// channels last. A group's eight results are one AVX2 vector, so a source value broadcast once
// meets every tap of its row with no lanes wasted, at a rate that the library's direct kernels
// do not reach on such shapes.
#pragma once

#include <cstdint>
#include <vector>

#include "dnnl/convolution_plan.h"

namespace ns_qim::runtime {

inline constexpr int64_t kGroupChannels = 8;  // On either side of every group.

// The dimensions that the kernel walks, from a checked convolution shape.
struct GroupedGeometry {
  int64_t batch = 0;
  int64_t inHeight = 0;
  int64_t inWidth = 0;
  int64_t channels = 0;  // Of the source and of the result alike.
  int64_t outHeight = 0;
  int64_t outWidth = 0;
  int64_t stride = 1;  // The same along both axes.
  int64_t padTop = 0;
  int64_t padLeft = 0;
};

// Whether the kernel runs the shape: 2-D, 3 x 3, groups of eight channels on both sides, one
// stride of 1 or 2 on both axes, no dilation, and padding of at most one pixel before.
bool SuitsGrouped(const ConvolutionShape& shape);
GroupedGeometry GroupedGeometryOf(const ConvolutionShape& shape);

// The weights {channels, 8, 3, 3} as the kernel reads them: for each group, each tap, each source
// channel of the group, the group's eight results.
std::vector<float> GroupedWeights(const GroupedGeometry& geometry, const float* weights);

// `bias` may be null. Each result is clamped to [low, high] before it is stored.
void RunGrouped(const GroupedGeometry& geometry, const float* source, const float* weights,
                const float* bias, float low, float high, float* result);

}  // namespace ns_qim::runtime
