// The C++ type of each element type, and a dispatch from a DataType known at load to a template
// instantiated for only the types that an operator accepts.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/tensor.h"

namespace ns_qim::runtime {

// A BOOL element is one byte of 0 or 1; `bool` keeps it apart from UINT8 in the templates.
using Bool = bool;
static_assert(sizeof(Bool) == 1);

template <class T>
constexpr DataType TypeOf() {
  if constexpr (std::is_same_v<T, float>) return DataType::FLOAT;
  if constexpr (std::is_same_v<T, Bool>) return DataType::BOOL;
  if constexpr (std::is_same_v<T, int8_t>) return DataType::INT8;
  if constexpr (std::is_same_v<T, uint8_t>) return DataType::UINT8;
  if constexpr (std::is_same_v<T, int16_t>) return DataType::INT16;
  if constexpr (std::is_same_v<T, uint16_t>) return DataType::UINT16;
  if constexpr (std::is_same_v<T, int32_t>) return DataType::INT32;
  if constexpr (std::is_same_v<T, uint32_t>) return DataType::UINT32;
  if constexpr (std::is_same_v<T, int64_t>) return DataType::INT64;
  if constexpr (std::is_same_v<T, uint64_t>) return DataType::UINT64;
}

// A set of element types, one bit each.
using TypeSet = uint32_t;
constexpr TypeSet TypeBit(DataType type) { return TypeSet{1} << static_cast<unsigned>(type); }

inline constexpr TypeSet kFloatType = TypeBit(DataType::FLOAT);
inline constexpr TypeSet kBoolType = TypeBit(DataType::BOOL);
inline constexpr TypeSet kSigned8To64 = TypeBit(DataType::INT8) | TypeBit(DataType::INT16) |
                                        TypeBit(DataType::INT32) | TypeBit(DataType::INT64);
inline constexpr TypeSet kUnsigned8To64 = TypeBit(DataType::UINT8) | TypeBit(DataType::UINT16) |
                                          TypeBit(DataType::UINT32) | TypeBit(DataType::UINT64);
inline constexpr TypeSet kIntegerTypes = kSigned8To64 | kUnsigned8To64;
// The widths that sums, products and scans take: 32 and 64 bits of either kind.
inline constexpr TypeSet kWideIntegers = TypeBit(DataType::INT32) | TypeBit(DataType::INT64) |
                                         TypeBit(DataType::UINT32) | TypeBit(DataType::UINT64);
inline constexpr TypeSet kNumberTypes = kFloatType | kIntegerTypes;
inline constexpr TypeSet kAllTypes = kNumberTypes | kBoolType;

constexpr bool Contains(TypeSet set, DataType type) { return (set & TypeBit(type)) != 0; }

// Calls visit(static_cast<T*>(nullptr)) with the element type T of `type` and returns true, or
// returns false when `type` is not in `Types`. Only the types of `Types` are instantiated.
template <TypeSet Types, class Visit>
bool VisitType(DataType type, Visit&& visit) {
  if (!Contains(Types, type)) return false;
  const auto call = [&]<class T>(T* tag) {
    if constexpr (Contains(Types, TypeOf<T>())) visit(tag);
  };
  switch (type) {
    case DataType::FLOAT:
      call(static_cast<float*>(nullptr));
      break;
    case DataType::BOOL:
      call(static_cast<Bool*>(nullptr));
      break;
    case DataType::INT8:
      call(static_cast<int8_t*>(nullptr));
      break;
    case DataType::UINT8:
      call(static_cast<uint8_t*>(nullptr));
      break;
    case DataType::INT16:
      call(static_cast<int16_t*>(nullptr));
      break;
    case DataType::UINT16:
      call(static_cast<uint16_t*>(nullptr));
      break;
    case DataType::INT32:
      call(static_cast<int32_t*>(nullptr));
      break;
    case DataType::UINT32:
      call(static_cast<uint32_t*>(nullptr));
      break;
    case DataType::INT64:
      call(static_cast<int64_t*>(nullptr));
      break;
    case DataType::UINT64:
      call(static_cast<uint64_t*>(nullptr));
      break;
  }
  return true;
}

// ---- Integer arithmetic that wraps at the type's width.

// An unsigned type at least as wide as both T and int, in which +, - and * of two T wrap instead
// of overflowing: uint16_t * uint16_t would otherwise promote to int and may overflow it.
template <class T>
using Carrier =
    std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
constexpr T WrapAdd(T a, T b) {
  return static_cast<T>(static_cast<Carrier<T>>(a) + static_cast<Carrier<T>>(b));
}
template <class T>
constexpr T WrapSub(T a, T b) {
  return static_cast<T>(static_cast<Carrier<T>>(a) - static_cast<Carrier<T>>(b));
}
template <class T>
constexpr T WrapMul(T a, T b) {
  return static_cast<T>(static_cast<Carrier<T>>(a) * static_cast<Carrier<T>>(b));
}
template <class T>
constexpr T WrapNegate(T a) {
  return static_cast<T>(Carrier<T>{0} - static_cast<Carrier<T>>(a));
}

// Any integer element of a tensor as int64, for indices, shapes and counts read at load; a
// UINT64 above the range of int64 wraps to a negative value.
inline int64_t IntegerAt(DataType type, const void* data, int64_t index) {
  int64_t value = 0;
  // INT8 elements are numbers, not characters: their sign extends on purpose.
  // NOLINTBEGIN(bugprone-signed-char-misuse)
  VisitType<kIntegerTypes>(
      type, [&]<class T>(T*) { value = static_cast<int64_t>(static_cast<const T*>(data)[index]); });
  // NOLINTEND(bugprone-signed-char-misuse)
  return value;
}

}  // namespace ns_qim::runtime
