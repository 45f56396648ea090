// From a layer's unchecked lists to oneDNN's descriptors. The library's own checks divide by zero
// and overflow on some values, so nothing reaches it except through here.
#pragma once

#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "engine/layer.h"

namespace ns_qim {

using Desc = dnnl::memory::desc;
using Dims = dnnl::memory::dims;
using Format = dnnl::memory::format_tag;

// Unless `valid`, refuses a shape the way the library does, by throwing dnnl::error.
void RequireShape(bool valid, const char* fault);

// Throws std::runtime_error for more than a tensor may hold.
int64_t ElementCount(const Dims& dims);

// Of a rank that the library knows, all positive, and not too large for a tensor.
Dims CheckedDims(const Shape& shape);

Desc FloatDesc(const Dims& dims, Format format);
Desc RowMajorDesc(const Dims& dims);
Desc PlainDesc(const Shape& shape, TensorLayout layout);

// Whether the tensor fills its buffer without padding, and is so small that a loop over it is done
// before a primitive would have started.
bool SuitsPlainLoop(const Desc& desc);

// Whether the layout lets that part of a tensor be addressed by itself.
bool HasPart(const Desc& desc, const Dims& dims, const Dims& offsets);

// A window that slides over the height and width of a tensor; each list has these two entries.
struct Window {
  // Lists of pads may have four entries, of which the first two count.
  Window(const std::vector<int32_t>& kernel, const std::vector<int32_t>& strides,
         const std::vector<int32_t>& dilations, const std::vector<int32_t>& padsBegin,
         const std::vector<int32_t>& padsEnd);

  // Requires both to have four dimensions, and `result` to have one place for each position of the
  // window on `source`. Then cuts back the strides and dilations that have no effect there, and
  // throws std::runtime_error for a window that is still too large.
  void Fit(const Dims& source, const Dims& result);

  Dims Padded(const Dims& source) const;
  int64_t Extent(int axis) const { return (kernel[axis] - 1) * dilations[axis] + 1; }
  int64_t Taps() const { return kernel[0] * kernel[1]; }
  // The library counts dilation from 0.
  Dims Gaps() const { return {dilations[0] - 1, dilations[1] - 1}; }
  // Whether the first or last position covers nothing but padding.
  bool LeavesSource() const;

  Dims kernel;
  Dims strides;
  Dims dilations;
  Dims padsBegin;
  Dims padsEnd;
};

}  // namespace ns_qim
