#include "dnnl/element_copy.h"

#include <array>
#include <vector>

namespace ns_qim {
namespace {

// Above this, the library's reorder is faster however long its code takes to write.
constexpr int64_t kMostElements = int64_t{1} << 16;

bool IsBlocked(const dnnl_memory_desc_t& desc) {
  return desc.format_kind == dnnl_blocked && desc.data_type == dnnl_f32 &&
         desc.extra.flags == dnnl_memory_extra_flag_none;
}

// What one axis adds to an element's offset at each of its positions, as the library lays out
// blocks: the inner blocks from the last, then the stride of what is left of the position. Each
// block depends on one axis alone, so an element's offset is offset0 plus one entry per axis.
std::vector<int64_t> AxisOffsets(const dnnl_memory_desc_t& desc, int axis) {
  const dnnl_blocking_desc_t& blocking = desc.format_desc.blocking;
  std::vector<int64_t> offsets(static_cast<size_t>(desc.dims[axis]));
  for (size_t at = 0; at < offsets.size(); ++at) {
    auto position = static_cast<int64_t>(at);
    int64_t offset = 0;
    int64_t blockStride = 1;
    for (int block = blocking.inner_nblks; block-- > 0;) {
      if (blocking.inner_idxs[block] == axis) {
        offset += position % blocking.inner_blks[block] * blockStride;
        position /= blocking.inner_blks[block];
      }
      blockStride *= blocking.inner_blks[block];
    }
    offsets[at] = offset + position * blocking.strides[axis];
  }
  return offsets;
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
  if (count == 0) return true;
  const int rank = source.ndims;
  std::array<std::vector<int64_t>, DNNL_MAX_NDIMS> sourceOffsets;
  std::array<std::vector<int64_t>, DNNL_MAX_NDIMS> targetOffsets;
  for (int axis = 0; axis < rank; ++axis) {
    sourceOffsets[axis] = AxisOffsets(source, axis);
    targetOffsets[axis] = AxisOffsets(destination, axis);
  }
  // Rows along the longest axis, which is a filter's inputs where its taps are one, and the
  // positions of the other axes counted like an odometer's.
  int inner = rank - 1;
  for (int axis = 0; axis < rank; ++axis) {
    if (source.dims[axis] > source.dims[inner]) inner = axis;
  }
  std::array<int, DNNL_MAX_NDIMS> outer{};
  int outerCount = 0;
  for (int axis = 0; axis < rank; ++axis) {
    if (axis != inner) outer[outerCount++] = axis;
  }
  const std::vector<int64_t>& sourceRow = sourceOffsets[inner];
  const std::vector<int64_t>& targetRow = targetOffsets[inner];
  std::array<int64_t, DNNL_MAX_NDIMS> position{};
  for (int64_t row = 0; row < count / source.dims[inner]; ++row) {
    int64_t sourceStart = source.offset0;
    int64_t targetStart = destination.offset0;
    for (int k = 0; k < outerCount; ++k) {
      sourceStart += sourceOffsets[outer[k]][position[k]];
      targetStart += targetOffsets[outer[k]][position[k]];
    }
    for (size_t i = 0; i < sourceRow.size(); ++i) {
      target[targetStart + targetRow[i]] = values[sourceStart + sourceRow[i]];
    }
    for (int k = outerCount; k-- > 0 && ++position[k] == source.dims[outer[k]];) position[k] = 0;
  }
  return true;
}

}  // namespace ns_qim
