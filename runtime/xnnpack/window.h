// The geometry of a sliding window over one or two spatial axes, as Conv, ConvTranspose and the
// pooling operators give it. A one-dimensional window is a two-dimensional one of height 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/operator.h"

namespace ns_qim::runtime::xnnpack {

struct PlaneAxis {
  int64_t input = 1;
  int64_t kernel = 1;
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t padBegin = 0;
  int64_t padEnd = 0;

  int64_t Span() const { return (kernel - 1) * dilation + 1; }
  // The windows that fit, rounding down.
  int64_t Output() const { return (input + padBegin + padEnd - Span()) / stride + 1; }
};

// Height first. Fits XNNPACK's 32-bit sizes.
using PlaneWindow = std::array<PlaneAxis, 2>;

// The window of a convolution or pooling node over the spatial extents given, as the plain
// operators read it, with the kernel's extents where the node has no kernel_shape. Null for what
// these steps do not take: a rank other than 1 or 2, SAME padding of a transposed convolution.
std::optional<PlaneWindow> ReadPlaneWindow(const PrepareContext& context,
                                           std::span<const int64_t> input,
                                           std::span<const int64_t> kernel,
                                           bool transposed = false);
// The same of a 2-D node over `input` whose kernel has the extents of its `filter`, both of rank 4;
// null where the node's kernel_shape says otherwise.
std::optional<PlaneWindow> ReadFilterWindow(const PrepareContext& context,
                                            std::span<const int64_t> input,
                                            std::span<const int64_t> filter,
                                            bool transposed = false);

}  // namespace ns_qim::runtime::xnnpack
