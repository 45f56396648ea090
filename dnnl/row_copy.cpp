/*
 * Recognises when moving floats between two layouts amounts to evenly spaced memcpy calls, and
 * performs them. RowCopy::Between turns both layouts into a list of strided axes and folds it,
 * innermost first, into one row length and one row count. The call operator only replays those
 * numbers, so the checks are all made beforehand.
 */
#include "dnnl/row_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ns_qim {
namespace {

struct Axis {
  int64_t extent;
  int64_t fromStride;
  int64_t toStride;
};

bool SameBlocks(const dnnl_blocking_desc_t& a, const dnnl_blocking_desc_t& b) {
  return a.inner_nblks == b.inner_nblks &&
         std::equal(a.inner_blks, a.inner_blks + a.inner_nblks, b.inner_blks) &&
         std::equal(a.inner_idxs, a.inner_idxs + a.inner_nblks, b.inner_idxs);
}

// Equal padded dimensions mean that no block is partly filled, which the exact divisions in AxesOf
// depend on.
bool IsUnpadded(const dnnl_memory_desc_t& desc) {
  return desc.format_kind == dnnl_blocked &&
         std::equal(desc.dims, desc.dims + desc.ndims, desc.padded_dims);
}

// Innermost first, a block of channels counting as one axis.
std::vector<Axis> AxesOf(const dnnl_memory_desc_t& from, const dnnl_memory_desc_t& to) {
  const dnnl_blocking_desc_t& layout = from.format_desc.blocking;
  Dims extents(from.dims, from.dims + from.ndims);
  int64_t block = 1;
  for (int i = 0; i < layout.inner_nblks; ++i) {
    // 32 channels in blocks of 8 leave an extent of 4, and an axis that is blocked twice is
    // divided twice.
    extents[layout.inner_idxs[i]] /= layout.inner_blks[i];
    block *= layout.inner_blks[i];
  }
  std::vector<Axis> axes{{block, 1, 1}};
  for (int i = 0; i < from.ndims; ++i) {
    axes.push_back({extents[i], layout.strides[i], to.format_desc.blocking.strides[i]});
  }
  // An axis of one element never moves the position, and its stride could needlessly stop the
  // folding.
  std::erase_if(axes, [](const Axis& axis) { return axis.extent == 1; });
  std::sort(axes.begin(), axes.end(),
            [](const Axis& a, const Axis& b) { return a.fromStride < b.fromStride; });
  return axes;
}

}  // namespace

std::optional<RowCopy> RowCopy::Between(const Desc& from, const Desc& to) {
  if (!IsUnpadded(from.data) || !IsUnpadded(to.data) ||
      !SameBlocks(from.data.format_desc.blocking, to.data.format_desc.blocking)) {
    return std::nullopt;
  }
  RowCopy copy{.fromOffset = from.data.offset0, .toOffset = to.data.offset0};
  for (const Axis& axis : AxesOf(from.data, to.data)) {
    // Copying {2, 3, 4} with strides {12, 4, 1} to strides {24, 8, 1} first makes rows of 4. The
    // next axis differs in its target stride and sets 3 rows, 4 apart in the source and 8 in the
    // target. The last continues both spacings, 12 = 3 * 4 and 24 = 3 * 8, for 6 rows in all.
    if (copy.rows == 1 && axis.fromStride == copy.rowLength && axis.toStride == copy.rowLength) {
      copy.rowLength *= axis.extent;
    } else if (copy.rows == 1) {
      copy.rows = axis.extent;
      copy.fromStride = axis.fromStride;
      copy.toStride = axis.toStride;
    } else if (axis.fromStride == copy.rows * copy.fromStride &&
               axis.toStride == copy.rows * copy.toStride) {
      copy.rows *= axis.extent;
    } else {
      return std::nullopt;
    }
  }
  return copy;
}

void RowCopy::operator()(const float* from, float* to) const {
  for (int64_t row = 0; row < rows; ++row) {
    std::memcpy(to + toOffset + row * toStride, from + fromOffset + row * fromStride,
                rowLength * sizeof(float));
  }
}

}  // namespace ns_qim
