// 3 x 3 grouped convolutions over values that lie channels last, whose groups each take as many
// channels to as many. The results are computed eight channels at a time, one AVX2 vector a
// slice: a source value broadcast once meets every tap of its row that reads it, with no lanes
// wasted, at a rate that the library's direct kernels do not reach on such shapes. Groups of 16
// or 32 channels are two or four slices that read the same sources; groups of four are paired in
// one slice, whose lanes take the first group's value in their lower half and the second's in
// the upper, one in-lane shuffle of the pair's eight channels.
#pragma once

#include <cstdint>
#include <vector>

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/convolution_tail.h"

namespace ns_qim::runtime {

inline constexpr int64_t kSliceChannels = 8;  // Results that one vector holds.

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
  int64_t groupChannels = kSliceChannels;  // Of a group, on either side.

  // Whether a slice holds two groups of four.
  bool Paired() const { return groupChannels < kSliceChannels; }
  // The first source channel of the group that slice `slice` reads, or of the first of its pair.
  int64_t SliceFirstInput(int64_t slice) const {
    return slice * kSliceChannels / groupChannels * groupChannels;
  }
  int64_t PackedFloats() const { return channels * groupChannels * 9; }
};

// Whether the kernel runs the shape: 2-D, 3 x 3, groups of 4, 8, 16 or, at stride 1, 32 channels
// on both sides
// and a whole number of slices, one stride of 1 or 2 on both axes, no dilation, and padding of at
// most one pixel before.
bool SuitsGrouped(const ConvolutionShape& shape);
GroupedGeometry GroupedGeometryOf(const ConvolutionShape& shape);

// The weights {channels, groupChannels, 3, 3} as the kernel reads them, PackedFloats() of them:
// for each slice, each tap, each source channel of a group, the slice's eight results.
std::vector<float> GroupedWeights(const GroupedGeometry& geometry, const float* weights);

// `bias` may be null. Each result takes the tail's addend, then its clamp, before it is stored.
void RunGrouped(const GroupedGeometry& geometry, const float* source, const float* weights,
                const float* bias, const ConvolutionTail& tail, float* result);

}  // namespace ns_qim::runtime
