/*
 * Copies and clears tensor data under one size limit. TensorCopy first compares the two records
 * and then leaves the bytes to BoundedCopy, whose silent skips, as for a null pointer, do not
 * change the kSuccess it returns.
 */
#include "base/tensor.h"

#include <cstdint>
#include <cstring>

namespace ns_qim {
namespace {

constexpr ErrorCode kCountsDiffer = Code(0xFFB8FFBD);
constexpr ErrorCode kTypesDiffer = Code(0xFFB3FFBB);
constexpr ErrorCode kNotCopyable = Code(0xFFADFFFF);

size_t ByteSize(const TensorDesc& t) { return t.count * ElementSize(t.type); }

}  // namespace

void SetTensor(TensorMap& map, std::string_view name, const TensorDesc& tensor) {
  if (const auto entry = map.find(name); entry != map.end()) {
    entry->second = tensor;
  } else {
    map.emplace(name, tensor);
  }
}

void BoundedCopy(void* dst, const void* src, size_t bytes) {
  if (!dst || !src || bytes == 0 || bytes > kMaxTensorBytes) return;
  const auto to = reinterpret_cast<uintptr_t>(dst);
  const auto from = reinterpret_cast<uintptr_t>(src);
  // Two ranges of equal length overlap when their starts are closer than that length: for 16
  // bytes, a distance of 8 is skipped and 16 is copied. The smaller address is subtracted because
  // an unsigned difference would wrap.
  if ((to > from ? to - from : from - to) < bytes) return;
  std::memcpy(dst, src, bytes);
}

ErrorCode CheckTensorCopy(const TensorDesc& src, const TensorDesc& dst) {
  if (src.count != dst.count) return kCountsDiffer;
  if (src.type == TensorType::UNSET) {
    // Untyped elements are four bytes wide and would overrun anything narrower.
    if (dst.type == TensorType::IMAGE || ElementSize(dst.type) != 4) return kTypesDiffer;
  } else if (dst.type != TensorType::UNSET && dst.type != src.type) {
    return kTypesDiffer;
  }
  return IsHandle(src.type) || IsHandle(dst.type) ? kNotCopyable : kSuccess;
}

ErrorCode TensorCopy(const TensorDesc* src, TensorDesc* dst) {
  if (const ErrorCode result = CheckTensorCopy(*src, *dst)) return result;
  BoundedCopy(dst->data, src->data, ByteSize(*src));
  return kSuccess;
}

void ZeroTensor(TensorDesc* t) {
  if (IsHandle(t->type) || !t->data || ByteSize(*t) > kMaxTensorBytes) return;
  std::memset(t->data, 0, ByteSize(*t));
}

}  // namespace ns_qim
