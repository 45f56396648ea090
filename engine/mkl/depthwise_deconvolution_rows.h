// The loops of the engine's depthwise transposed convolution (see mkl_depthwise_deconvolution.h).
#pragma once

#include <algorithm>
#include <cstdint>

namespace ns_qim {

// Channels of a block of the source and the result.
constexpr int64_t kDeconvolutionBlock = 8;

struct DeconvolutionAxis {
  int64_t in;
  int64_t out;
  int64_t kernel;
  int64_t stride;
  int64_t padBegin;

  // Source x reaches result x * stride - padBegin + k with tap k. The sources that reach a result
  // with tap k: [First, Last).
  int64_t First(int64_t k) const { return std::max<int64_t>(0, CeilDiv(padBegin - k, stride)); }
  int64_t Last(int64_t k) const {
    return std::min(in, FloorDiv(out - 1 + padBegin - k, stride) + 1);
  }
  // The source that reaches result `y` with tap `k`, or -1.
  int64_t SourceOf(int64_t y, int64_t k) const {
    const int64_t t = y + padBegin - k;
    if (t < 0 || t % stride != 0 || t / stride >= in) return -1;
    return t / stride;
  }

  static int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
  static int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }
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
