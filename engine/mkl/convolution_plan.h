#pragma once

#include "engine/layers.h"
#include "engine/mkl/mkl_shapes.h"

namespace ns_qim {

// The checked dimensions of a convolution or a deconvolution.
struct ConvolutionShape {
  explicit ConvolutionShape(const Conv2dLayer& conv);
  explicit ConvolutionShape(const Deconv2dLayer& deconv);

  Dims WeightDims() const;
  Desc BiasDesc() const { return hasBias ? RowMajorDesc({out[1]}) : Desc(); }
  bool IsDepthwise() const { return groups > 1 && groups == in[1] && groups == out[1]; }

  Dims in;
  Dims out;
  Window window;
  int64_t groups;
  bool hasBias;
};

// The primitive that computes a convolution, and what it needs done for it.
struct ConvolutionPlan {
  dnnl::convolution_forward::primitive_desc descriptor;
  bool diagonalWeights = false;  // A depthwise layer runs as a dense one.
  bool paddedSource = false;     // The primitive reads a copy of the source with the padding in it.
};

// Chooses among the equivalent ways to run a convolution on a source of the given layout.
ConvolutionPlan PlanConvolution(const ConvolutionShape& shape, const Desc& source,
                                const dnnl::primitive_attr& attributes, const dnnl::engine& engine);

}  // namespace ns_qim
