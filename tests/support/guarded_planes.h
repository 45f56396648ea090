#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ns_qim::test {

enum class Fill {
  kRandom,
  kEdges,   // The ends of the range and both sides of the kernels' thresholds.
  kDark,    // Below 100.
  kSparse,  // Zeros with a rare random byte.
  kWhite,
};

struct Layout {
  Fill fill = Fill::kRandom;
  // Elements between rows. Each further plane gets as many again, so that no two strides agree.
  int padding = 0;
  // Whether the planes end at an unreadable page; otherwise they begin at one.
  bool flushWithEnd = false;
  // Negative strides, where the kernel is free to take them.
  bool bottomUp = false;
};

template <typename T>
struct Plane {
  T* data;
  intptr_t stride;
};

// Planes between unreadable pages, so that a kernel which strays from them faults. Two sets with
// the same layout, seed and requests start with the same bytes, padding included.
class GuardedPlanes {
 public:
  GuardedPlanes(const Layout& layout, uint32_t seed) : layout_(layout), random_(seed) {}

  // w x h elements with a margin on every side.
  template <typename T = uint8_t>
  Plane<T> Add(int w, int h, int margin = 0) {
    const int columns = w + 2 * margin, rows = h + 2 * margin;
    const intptr_t stride = columns + NextPadding();
    T* first = AddWithStride<T>(columns, rows, stride);
    if (layout_.bottomUp) return {first + (rows - 1 - margin) * stride + margin, -stride};
    return {first + margin * stride + margin, stride};
  }

  template <typename T = uint8_t>
  T* AddWithStride(int w, int h, intptr_t stride) {
    return AddRun<T>(h > 0 ? (h - 1) * stride + w : 0).data();
  }

  template <typename T = uint8_t>
  std::span<T> AddRun(size_t count) {
    return {reinterpret_cast<T*>(Map(count * sizeof(T))), count};
  }

  int NextPadding() const { return layout_.padding * static_cast<int>(mappings_.size() + 1); }
  uint32_t Random() { return random_(); }

  // Names the first byte that differs, or is empty.
  std::string DifferenceFrom(const GuardedPlanes& expected) const;

 private:
  struct Unmap {
    size_t size;
    void operator()(uint8_t* pages) const;
  };
  struct Mapping {
    std::unique_ptr<uint8_t, Unmap> pages;
    std::span<uint8_t> readable;  // The plane and the rest of its pages.
    std::span<uint8_t> plane;
  };

  uint8_t* Map(size_t bytes);
  uint8_t NextByte();

  Layout layout_;
  std::minstd_rand random_;
  std::vector<Mapping> mappings_;
};

}  // namespace ns_qim::test
