#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error_code.h"

namespace ns_qim {

// Transparent, so that looking up a literal name allocates nothing.
using TensorMap = std::map<std::string, TensorDesc, std::less<>>;

// No single copy or clear is larger than this.
constexpr size_t kMaxTensorBytes = size_t{100} << 20;

constexpr size_t ElementSize(TensorType type) {
  return type == TensorType::U8 ? 1 : type == TensorType::F16 ? 2 : 4;
}

// Whether the record points to an object and not to elements.
constexpr bool IsHandle(TensorType type) {
  return type == TensorType::IMAGE || type == TensorType::PIXEL_BUFFER;
}

constexpr bool HoldsFloats(TensorType type) {
  return type == TensorType::F32 || type == TensorType::UNSET;
}

// Sets one entry; allocates only when the name is new.
void SetTensor(TensorMap& map, std::string_view name, const TensorDesc& tensor);

// Copies 1 to kMaxTensorBytes bytes between two ranges that exist and do not overlap. Anything else
// is skipped silently.
void BoundedCopy(void* dst, const void* src, size_t bytes);

// What TensorCopy would return, without copying.
ErrorCode CheckTensorCopy(const TensorDesc& src, const TensorDesc& dst);

// A BoundedCopy between records whose counts and types agree.
ErrorCode TensorCopy(const TensorDesc* src, TensorDesc* dst);

void ZeroTensor(TensorDesc* t);

}  // namespace ns_qim
