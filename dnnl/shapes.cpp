/*
 * Checks tensor shapes and sliding windows before they become oneDNN descriptors, and answers a
 * few questions about layouts. RowMajorDesc picks a format by rank and passes through FloatDesc,
 * which has DimsElementCount check the extents. A window should go through Fit first, because
 * Padded, Extent and LeavesSource index its lists unchecked. Exceeding the element, span or
 * padding limits throws std::runtime_error, while the other refusals throw dnnl::error.
 */
#include "dnnl/shapes.h"

#include <algorithm>
#include <stdexcept>

#include "base/tensor.h"

namespace ns_qim {
namespace {

constexpr int64_t kMaxElements = kMaxTensorBytes / sizeof(float);
constexpr size_t kMaxRank = 5;
// The library writes out code for every column of a window, and again for every column of padding.
// Without bounds, that takes it minutes and gigabytes.
constexpr int64_t kMaxWindowSpan = 4096;
constexpr int64_t kMaxPadding = 256;
// Keeps the arithmetic on a window's extent far from overflowing.
constexpr int64_t kMaxListValue = int64_t{1} << 31;

}  // namespace

void RequireShape(bool valid, const char* fault) {
  if (!valid) throw dnnl::error(dnnl_invalid_arguments, fault);
}

int64_t DimsElementCount(const Dims& dims) {
  int64_t count = 1;
  for (const int64_t extent : dims) {
    RequireShape(extent > 0, "a dimension is not positive");
    // Dividing the limit avoids an overflowing product. The count is at least 1 here, since zero
    // extents were refused above.
    if (extent > kMaxElements / count) throw std::runtime_error("tensor too large");
    count *= extent;
  }
  return count;
}

Desc FloatDesc(const Dims& dims, Format format) {
  // Called for its exceptions alone, before the descriptor is built from the dimensions.
  DimsElementCount(dims);
  return {dims, dnnl::memory::data_type::f32, format};
}

Desc RowMajorDesc(const Dims& dims) {
  constexpr Format kByRank[kMaxRank] = {Format::a, Format::ab, Format::abc, Format::abcd,
                                        Format::abcde};
  RequireShape(!dims.empty() && dims.size() <= kMaxRank, "a shape has an unsupported rank");
  return FloatDesc(dims, kByRank[dims.size() - 1]);
}

bool SuitsPlainLoop(const Desc& desc) {
  constexpr int64_t kMaxLoopElements = 4096;
  const int64_t count = DimsElementCount(desc.dims());
  // The size in bytes includes the padding of blocks, so it matches only when the elements fill
  // the buffer.
  return count <= kMaxLoopElements && desc.get_size() == count * sizeof(float);
}

bool HasPart(const Desc& desc, const Dims& dims, const Dims& offsets) {
  const dnnl_blocking_desc_t& layout = desc.data.format_desc.blocking;
  for (int i = 0; i < layout.inner_nblks; ++i) {
    const int64_t axis = layout.inner_idxs[i];
    // A part must start and end on block boundaries. With channels in blocks of 8, 16 channels
    // from offset 8 pass, but from offset 4 they would begin inside a block. Plain layouts have no
    // inner blocks and pass.
    if (offsets[axis] % layout.inner_blks[i] != 0 || dims[axis] % layout.inner_blks[i] != 0) {
      return false;
    }
  }
  return true;
}

void DnnlWindow::Fit(const Dims& source, const Dims& result) {
  const size_t rank = Rank();
  // Comes before the loops, which index every list by the kernel's rank.
  RequireShape(strides.size() == rank && dilations.size() == rank && padsBegin.size() == rank &&
                   padsEnd.size() == rank,
               "the lists of a window differ in length");
  RequireShape(source.size() == rank + 2 && result.size() == rank + 2 && source[0] == result[0],
               "a window needs two tensors of its rank and one batch size");
  for (size_t axis = 0; axis < rank; ++axis) {
    RequireShape(kernel[axis] >= 1 && strides[axis] >= 1 && dilations[axis] >= 1 &&
                     padsBegin[axis] >= 0 && padsEnd[axis] >= 0,
                 "a value of a window is too small");
    RequireShape(
        std::max({kernel[axis], dilations[axis], padsBegin[axis], padsEnd[axis]}) <= kMaxListValue,
        "a value of a window is too large");
  }
  const Dims padded = Padded(source);
  for (size_t axis = 0; axis < rank; ++axis) {
    // Travel is how far the window can slide. A source of 5 with padding 1 on both sides and an
    // extent of 3 gives 7 - 3 = 4, so stride 2 has 4 / 2 + 1 = 3 positions.
    const int64_t travel = padded[2 + axis] - Extent(axis);
    RequireShape(travel >= 0 && travel / strides[axis] + 1 == result[2 + axis],
                 "a shape does not follow from its window");
    // A stride beyond the travel leaves a single position, and travel + 1 still does: with travel
    // 4, a stride of 100 becomes 5. The limits below therefore apply to the reduced values.
    strides[axis] = std::min(strides[axis], travel + 1);
    if (kernel[axis] == 1) dilations[axis] = 1;
    if (std::max(Extent(axis), strides[axis]) > kMaxWindowSpan ||
        std::max(padsBegin[axis], padsEnd[axis]) > kMaxPadding) {
      throw std::runtime_error("window too large");
    }
  }
}

Dims DnnlWindow::Padded(const Dims& source) const {
  Dims padded = source;
  for (size_t axis = 0; axis < Rank(); ++axis) {
    padded[2 + axis] += padsBegin[axis] + padsEnd[axis];
  }
  return padded;
}

int64_t DnnlWindow::Taps() const {
  int64_t taps = 1;
  for (const int64_t extent : kernel) taps *= extent;
  return taps;
}

Dims DnnlWindow::Gaps() const {
  Dims gaps;
  for (const int64_t dilation : dilations) gaps.push_back(dilation - 1);
  return gaps;
}

bool DnnlWindow::LeavesSource() const {
  for (size_t axis = 0; axis < Rank(); ++axis) {
    // Kernel 3 with dilation 2 has an extent of 5, so a leading padding of 5 puts the first
    // position on -5 to -1, wholly outside the source.
    if (std::max(padsBegin[axis], padsEnd[axis]) >= Extent(axis)) return true;
  }
  return false;
}

}  // namespace ns_qim
