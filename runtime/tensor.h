// Values as the runtime for compiled models sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "runtime/large_pages.h"

namespace ns_qim::runtime {

// Every floating type of a graph is held as FLOAT; each integer type at its own width.
enum class DataType : uint8_t {
  FLOAT,
  INT64,
  BOOL,
  INT8,
  UINT8,
  INT16,
  UINT16,
  INT32,
  UINT32,
  UINT64,
};

constexpr size_t ElementSize(DataType type) {
  switch (type) {
    case DataType::BOOL:
    case DataType::INT8:
    case DataType::UINT8:
      return 1;
    case DataType::INT16:
    case DataType::UINT16:
      return 2;
    case DataType::FLOAT:
    case DataType::INT32:
    case DataType::UINT32:
      return 4;
    case DataType::INT64:
    case DataType::UINT64:
      return 8;
  }
  return 8;
}

constexpr bool IsInteger(DataType type) {
  return type != DataType::FLOAT && type != DataType::BOOL;
}

using Shape = std::vector<int64_t>;

inline int64_t ElementCount(std::span<const int64_t> shape) {
  int64_t count = 1;
  for (const int64_t extent : shape) count *= extent;
  return count;
}

// How a value of rank 3 or more lies in memory. Shapes stay in the graph's order, (N, C, spatial)
// whatever the layout; CHANNELS_LAST stores (N, spatial..., C).
enum class Layout : uint8_t { ROW_MAJOR, CHANNELS_LAST };

// Tensors of at least this many bytes lie in mappings of their own (MapBlock).
constexpr size_t kMappedTensorBytes = size_t{128} << 10;

// An allocator whose vectors grow by elements that are left to their writer, where std::allocator's
// zero them: a tensor read from a file is written whole by the reader, and zeroing its weights
// first would write them twice. Values given to a constructor or a resize are still copied in.
// Large tensors, such as the weights that a load reads and frees once they are converted, go back
// to the system as they are freed.
template <class T>
struct LeftToWriter : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftToWriter<U>;
  };
  LeftToWriter() = default;
  template <class U>
  explicit LeftToWriter(const LeftToWriter<U>& /*other*/) noexcept {}

  T* allocate(size_t count) {
    if (count * sizeof(T) < kMappedTensorBytes) return std::allocator<T>::allocate(count);
    return static_cast<T*>(MapBlock(count * sizeof(T)));
  }
  void deallocate(T* values, size_t count) noexcept {
    if (count * sizeof(T) < kMappedTensorBytes) return std::allocator<T>::deallocate(values, count);
    UnmapBlock(values, count * sizeof(T));
  }

  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    std::construct_at(place, std::forward<Args>(args)...);
  }
};

using TensorBytes = std::vector<std::byte, LeftToWriter<std::byte>>;

// A tensor that owns its values, row-major: constants, and what is folded at load.
struct Tensor {
  DataType type = DataType::FLOAT;
  Shape shape;
  // ElementCount(shape) * ElementSize(type) of them. Grown without a value (resize(n)), they are
  // unwritten: only a reader that writes every one of them next grows them so.
  TensorBytes bytes;

  Tensor() = default;
  // Zeros.
  Tensor(DataType newType, Shape newShape)
      : type(newType),
        shape(std::move(newShape)),
        bytes(static_cast<size_t>(ElementCount(shape)) * ElementSize(type), std::byte{0}) {}

  int64_t Count() const { return ElementCount(shape); }
  template <class T>
  T* Data() {
    return reinterpret_cast<T*>(bytes.data());
  }
  template <class T>
  const T* Data() const {
    return reinterpret_cast<const T*>(bytes.data());
  }
};

// A step's view of one operand: its shape as it lies in memory, and its values. Steps never write
// to their inputs.
struct TensorView {
  DataType type = DataType::FLOAT;
  std::span<const int64_t> shape;
  void* data = nullptr;

  int64_t Count() const { return ElementCount(shape); }
  template <class T>
  T* Data() const {
    return static_cast<T*>(data);
  }
};

}  // namespace ns_qim::runtime
