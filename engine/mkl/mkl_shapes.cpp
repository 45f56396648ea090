#include "engine/mkl/mkl_shapes.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/tensor.h"

namespace ns_qim {
namespace {

constexpr int64_t kMaxElements = kMaxTensorBytes / sizeof(float);
constexpr size_t kMaxRank = 5;
// The library writes out code for every column of a window, and again for every column of padding.
// Without bounds, that takes it minutes and gigabytes.
constexpr int64_t kMaxWindowSpan = 4096;
constexpr int64_t kMaxPadding = 256;

struct PlainFormat {
  Format format;
  size_t rank;
};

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

Dims FirstTwo(const std::vector<int32_t>& list, bool validLength, int32_t minimum) {
  RequireShape(validLength, "a list of a window has the wrong length");
  RequireShape(list[0] >= minimum && list[1] >= minimum, "a value of a window is too small");
  return {list[0], list[1]};
}

Dims Pads(const std::vector<int32_t>& list) {
  return FirstTwo(list, list.size() == 2 || list.size() == 4, 0);
}

}  // namespace

void RequireShape(bool valid, const char* fault) {
  if (!valid) throw dnnl::error(dnnl_invalid_arguments, fault);
}

int64_t ElementCount(const Dims& dims) {
  int64_t count = 1;
  for (const int64_t extent : dims) {
    RequireShape(extent > 0, "a dimension is not positive");
    if (extent > kMaxElements / count) throw std::runtime_error("tensor too large");
    count *= extent;
  }
  return count;
}

Dims CheckedDims(const Shape& shape) {
  RequireShape(!shape.empty() && shape.size() <= kMaxRank, "a shape has an unsupported rank");
  Dims dims(shape.begin(), shape.end());
  ElementCount(dims);
  return dims;
}

Desc FloatDesc(const Dims& dims, Format format) {
  ElementCount(dims);
  return {dims, dnnl::memory::data_type::f32, format};
}

Desc RowMajorDesc(const Dims& dims) {
  constexpr Format kByRank[kMaxRank] = {Format::a, Format::ab, Format::abc, Format::abcd,
                                        Format::abcde};
  return FloatDesc(dims, kByRank[dims.size() - 1]);
}

Desc PlainDesc(const Shape& shape, TensorLayout layout) {
  const auto [format, rank] = FormatOf(layout);
  RequireShape(shape.size() == rank, "a shape does not have the rank of its layout");
  return FloatDesc(CheckedDims(shape), format);
}

bool SuitsPlainLoop(const Desc& desc) {
  constexpr int64_t kMaxLoopElements = 4096;
  const int64_t count = ElementCount(desc.dims());
  return count <= kMaxLoopElements && desc.get_size() == count * sizeof(float);
}

bool HasPart(const Desc& desc, const Dims& dims, const Dims& offsets) {
  const dnnl_blocking_desc_t& layout = desc.data.format_desc.blocking;
  for (int i = 0; i < layout.inner_nblks; ++i) {
    const int64_t axis = layout.inner_idxs[i];
    if (offsets[axis] % layout.inner_blks[i] != 0 || dims[axis] % layout.inner_blks[i] != 0) {
      return false;
    }
  }
  return true;
}

Window::Window(const std::vector<int32_t>& kernel, const std::vector<int32_t>& strides,
               const std::vector<int32_t>& dilations, const std::vector<int32_t>& padsBegin,
               const std::vector<int32_t>& padsEnd)
    : kernel(FirstTwo(kernel, kernel.size() == 2, 1)),
      strides(FirstTwo(strides, strides.size() == 2, 1)),
      dilations(FirstTwo(dilations, dilations.size() >= 2, 1)),
      padsBegin(Pads(padsBegin)),
      padsEnd(Pads(padsEnd)) {}

void Window::Fit(const Dims& source, const Dims& result) {
  RequireShape(source.size() == 4 && result.size() == 4 && source[0] == result[0],
               "a window needs two tensors of four dimensions and one batch size");
  const Dims padded = Padded(source);
  for (const int axis : {0, 1}) {
    const int64_t travel = padded[2 + axis] - Extent(axis);
    RequireShape(travel >= 0 && travel / strides[axis] + 1 == result[2 + axis],
                 "a shape does not follow from its window");
    strides[axis] = std::min(strides[axis], travel + 1);
    if (kernel[axis] == 1) dilations[axis] = 1;
    if (std::max(Extent(axis), strides[axis]) > kMaxWindowSpan ||
        std::max(padsBegin[axis], padsEnd[axis]) > kMaxPadding) {
      throw std::runtime_error("window too large");
    }
  }
}

Dims Window::Padded(const Dims& source) const {
  return {source[0], source[1], padsBegin[0] + source[2] + padsEnd[0],
          padsBegin[1] + source[3] + padsEnd[1]};
}

bool Window::LeavesSource() const {
  return std::max(padsBegin[0], padsEnd[0]) >= Extent(0) ||
         std::max(padsBegin[1], padsEnd[1]) >= Extent(1);
}

}  // namespace ns_qim
