#include "dnnl/element_copy.h"

#include <array>

namespace ns_qim {
namespace {

// Above this, the library's reorder is faster however long its code takes to write.
constexpr int64_t kMostElements = int64_t{1} << 16;

bool IsBlocked(const dnnl_memory_desc_t& desc) {
  return desc.format_kind == dnnl_blocked && desc.data_type == dnnl_f32 &&
         desc.extra.flags == dnnl_memory_extra_flag_none;
}

// Where the element of a logical position lies, as the library lays out blocks: the inner blocks
// from the last, then the strides of what is left of each position.
int64_t OffsetOf(const dnnl_memory_desc_t& desc, std::array<int64_t, DNNL_MAX_NDIMS> position) {
  const dnnl_blocking_desc_t& blocking = desc.format_desc.blocking;
  int64_t offset = desc.offset0;
  int64_t blockStride = 1;
  for (int block = blocking.inner_nblks; block-- > 0;) {
    const auto axis = static_cast<size_t>(blocking.inner_idxs[block]);
    offset += position[axis] % blocking.inner_blks[block] * blockStride;
    position[axis] /= blocking.inner_blks[block];
    blockStride *= blocking.inner_blks[block];
  }
  for (int axis = 0; axis < desc.ndims; ++axis) offset += position[axis] * blocking.strides[axis];
  return offset;
}

}  // namespace

bool CopyElements(const Desc& from, const float* values, const Desc& to, float* target) {
  const dnnl_memory_desc_t& source = from.data;
  const dnnl_memory_desc_t& destination = to.data;
  if (!IsBlocked(source) || !IsBlocked(destination) || source.ndims != destination.ndims ||
      source.ndims == 0) {
    return false;
  }
  int64_t count = 1;
  for (int axis = 0; axis < source.ndims; ++axis) {
    if (source.dims[axis] != destination.dims[axis]) return false;
    count *= source.dims[axis];
  }
  if (count > kMostElements) return false;
  std::array<int64_t, DNNL_MAX_NDIMS> position{};
  for (int64_t i = 0; i < count; ++i) {
    target[OffsetOf(destination, position)] = values[OffsetOf(source, position)];
    for (int axis = source.ndims; axis-- > 0 && ++position[axis] == source.dims[axis];) {
      position[axis] = 0;
    }
  }
  return true;
}

}  // namespace ns_qim
