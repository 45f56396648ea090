// The loops of the engine's depthwise transposed convolution (see mkl_depthwise_deconvolution.h).
#pragma once

#include <cstdint>

namespace ns_qim {

// Channels of a block of the source and the result.
constexpr int64_t kDeconvolutionBlock = 8;
// Kernel rows and strides at most: the loops keep what they know of each on the stack.
constexpr int64_t kMaxDeconvolutionRows = 16;
constexpr int64_t kMaxDeconvolutionStride = 16;

struct DeconvolutionAxis {
  int64_t in;
  int64_t out;
  int64_t kernel;
  int64_t stride;
  int64_t padBegin;  // Source x reaches result x * stride - padBegin + k with tap k.
};

struct DeconvolutionGeometry {
  int64_t batch;
  int64_t blocks;  // Of channels, each kDeconvolutionBlock wide.
  DeconvolutionAxis rows;
  DeconvolutionAxis columns;
};

// `source` {batch, blocks, rows, columns, 8} and `result` likewise; `weights` {blocks, kernel rows,
// kernel columns, 8}; `bias` {blocks, 8} or null; `addend` null or in the layout of `result`, which
// receives the sum.
struct DeconvolutionOperands {
  const float* source;
  const float* weights;
  const float* bias;
  const float* addend;
  float* result;
};

using DeconvolutionFunction = void(const DeconvolutionGeometry& geometry,
                                   const DeconvolutionOperands& operands);

// The processor's best form.
DeconvolutionFunction* DepthwiseDeconvolution();

}  // namespace ns_qim
