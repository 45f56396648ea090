#pragma once

#include <cstdint>
#include <vector>

#include "dnnl/shapes.h"

namespace ns_qim {

// Up to this many channels, the library has a dense kernel that reads planar images as they are.
constexpr int64_t kImageChannels = 3;

// The checked dimensions of a convolution: (N, C, spatial...) on both sides.
struct ConvolutionShape {
  // {out, in, kernel...}, or {groups, out / groups, in / groups, kernel...} with groups.
  Dims WeightDims() const;
  Desc BiasDesc() const { return hasBias ? RowMajorDesc({out[1]}) : Desc(); }
  bool IsDepthwise() const { return groups > 1 && groups == in[1] && groups == out[1]; }
  // Requires the groups to divide both sides' channels.
  void CheckGroups() const;

  Dims in;
  Dims out;
  DnnlWindow window;
  int64_t groups = 1;
  bool hasBias = false;
};

// The primitive that computes a convolution, and what it needs done for it.
struct ConvolutionPlan {
  dnnl::convolution_forward::primitive_desc descriptor;
  bool diagonalWeights = false;  // A depthwise layer runs as a dense one.
  // The primitive reads a copy of the source with the padding of `shape` around it. The padding
  // is never written, so zeros put there once last.
  bool paddedSource = false;
  // What the primitive computes: the convolution asked for, less the taps that never meet the
  // source. `firstTaps` has the first tap kept on each spatial axis.
  ConvolutionShape shape{};
  Dims firstTaps{};

  // Whether the weights must be rearranged before the library converts them.
  bool ReshapesWeights() const { return diagonalWeights || shape.window.kernel != givenKernel; }
  Dims givenKernel{};
};

// Chooses among the equivalent ways to run a convolution on a source of the given layout, letting
// the primitive choose the layout of its result.
ConvolutionPlan PlanConvolution(const ConvolutionShape& shape, const Desc& source,
                                const dnnl::primitive_attr& attributes, const dnnl::engine& engine);

// The same for a convolution that reads and writes one plain layout, such as channels last, and
// reads a padded copy of its source in that layout too.
ConvolutionPlan PlanConvolutionIn(Format layout, const ConvolutionShape& shape,
                                  const dnnl::primitive_attr& attributes,
                                  const dnnl::engine& engine);

// For a depthwise convolution that runs as a dense one: from the weights {C, 1, 1, kernel...} to
// {C, C, kernel...}, with each channel's kernel on the diagonal.
std::vector<float> DiagonalWeights(const ConvolutionShape& shape, const float* values);

// The row-major weights of the convolution that the plan computes, from those of `given`, in the
// dimensions of plan.descriptor.weights_desc().
std::vector<float> PlannedWeights(const ConvolutionPlan& plan, const ConvolutionShape& given,
                                  const float* values);

// Whether the library generates a kernel for it. Its fall-backs take 10 to 100 times as long.
bool IsFast(const dnnl::primitive_desc_base& descriptor);

}  // namespace ns_qim
