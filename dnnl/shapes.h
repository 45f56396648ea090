// Shapes on their way to oneDNN's descriptors. The library's own checks divide by zero and overflow
// on some values, so nothing reaches it except through checks of ours.
#pragma once

#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>

namespace ns_qim {

using Desc = dnnl::memory::desc;
using Dims = dnnl::memory::dims;
using Format = dnnl::memory::format_tag;

// Unless `valid`, refuses a shape the way the library does, by throwing dnnl::error.
void RequireShape(bool valid, const char* fault);

// Throws std::runtime_error for more than a tensor may hold.
int64_t DimsElementCount(const Dims& dims);

Desc FloatDesc(const Dims& dims, Format format);
// Ranks 1 to 5.
Desc RowMajorDesc(const Dims& dims);

// Whether the tensor fills its buffer without padding, and is so small that a loop over it is done
// before a primitive would have started.
bool SuitsPlainLoop(const Desc& desc);

// Whether the layout lets that part of a tensor be addressed by itself.
bool HasPart(const Desc& desc, const Dims& dims, const Dims& offsets);

// A window that slides over the spatial axes of a tensor (N, C, spatial...). Each list has one
// entry per spatial axis.
struct DnnlWindow {
  // Requires `source` and `result` to have those spatial axes and one batch size, and `result` to
  // have one place for each position of the window on `source`. Then cuts back the strides and
  // dilations that have no effect there, and throws std::runtime_error for a window that is still
  // too large.
  void Fit(const Dims& source, const Dims& result);

  size_t Rank() const { return kernel.size(); }
  Dims Padded(const Dims& source) const;
  int64_t Extent(size_t axis) const { return (kernel[axis] - 1) * dilations[axis] + 1; }
  int64_t Taps() const;
  // The library counts dilation from 0.
  Dims Gaps() const;
  // Whether the first or last position on some axis covers nothing but padding.
  bool LeavesSource() const;

  Dims kernel;
  Dims strides;
  Dims dilations;
  Dims padsBegin;
  Dims padsEnd;
};

}  // namespace ns_qim
