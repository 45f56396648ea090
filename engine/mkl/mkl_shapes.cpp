/*
 * Turns the shapes and window lists of graph layers into the library's dimensions, descriptors and
 * windows. Lengths and lower bounds are checked before values are used, since the lists come
 * straight from the graph.
 */
#include "engine/mkl/mkl_shapes.h"

namespace ns_qim {
namespace {

constexpr size_t kMaxRank = 5;

struct PlainFormat {
  Format format;
  size_t rank;
};

// Layouts not listed are taken as planar images of rank 4.
PlainFormat FormatOf(TensorLayout layout) {
  switch (layout) {
    case LAYOUT_NC:
      return {Format::nc, 2};
    case LAYOUT_NHWC:
      return {Format::nhwc, 4};
    case LAYOUT_TNC:
      return {Format::tnc, 3};
    case LAYOUT_LDSNC:
      return {Format::abcde, 5};
    default:
      return {Format::nchw, 4};
  }
}

// The caller judges the length, and that verdict is required before the first two elements are
// read. Further elements are ignored.
Dims FirstTwo(const std::vector<int32_t>& list, bool validLength, int32_t minimum) {
  RequireShape(validLength, "a list of a window has the wrong length");
  RequireShape(list[0] >= minimum && list[1] >= minimum, "a value of a window is too small");
  return {list[0], list[1]};
}

Dims Pads(const std::vector<int32_t>& list) {
  return FirstTwo(list, list.size() == 2 || list.size() == 4, 0);
}

}  // namespace

Dims CheckedDims(const Shape& shape) {
  RequireShape(!shape.empty() && shape.size() <= kMaxRank, "a shape has an unsupported rank");
  Dims dims(shape.begin(), shape.end());
  DimsElementCount(dims);
  return dims;
}

// The dimensions keep the order N, C, H, W even for LAYOUT_NHWC, where the format alone says how
// they lie in memory. A shape of three dimensions with that layout is refused.
Desc PlainDesc(const Shape& shape, TensorLayout layout) {
  const auto [format, rank] = FormatOf(layout);
  RequireShape(shape.size() == rank, "a shape does not have the rank of its layout");
  return FloatDesc(CheckedDims(shape), format);
}

DnnlWindow LayerWindow(const std::vector<int32_t>& kernel, const std::vector<int32_t>& strides,
                       const std::vector<int32_t>& dilations, const std::vector<int32_t>& padsBegin,
                       const std::vector<int32_t>& padsEnd) {
  // Kernel and strides need exactly two values, dilations at least two. These start at 1, pads at
  // 0.
  return {.kernel = FirstTwo(kernel, kernel.size() == 2, 1),
          .strides = FirstTwo(strides, strides.size() == 2, 1),
          .dilations = FirstTwo(dilations, dilations.size() >= 2, 1),
          .padsBegin = Pads(padsBegin),
          .padsEnd = Pads(padsEnd)};
}

}  // namespace ns_qim
