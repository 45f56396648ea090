// The networks produce masks as [step * step, rows, columns]: channel c holds the pixel at row
// c / step and column c % step of each block. An index table undoes that with one look-up a pixel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qimFramework.h"

namespace ns_qim {

struct MaskGrid {
  int32_t rows;
  int32_t columns;
  int32_t step;
  int32_t border = 0;  // Pixels on each side of the mask that the network does not cover.

  constexpr int32_t Width() const { return columns * step + 2 * border; }
  constexpr int32_t Height() const { return rows * step + 2 * border; }
  constexpr size_t Pixels() const { return static_cast<size_t>(Width()) * Height(); }
  constexpr size_t Elements() const { return static_cast<size_t>(step) * step * rows * columns; }
};

// For each mask pixel, the element it takes. A border pixel takes the nearest covered one.
std::vector<uint32_t> BuildUpsampleIndex(const MaskGrid& grid);

// Fills the plane, in order, from an output of bytes or of floats, which are clamped to 0..1.
void MatteToMask(const TensorDesc& matte, std::span<uint8_t> mask);

class MaskResampler {
 public:
  MaskResampler() = default;
  explicit MaskResampler(const MaskGrid& grid) : table(BuildUpsampleIndex(grid)) {}

  // The output holds at least the grid's elements, as bytes or floats; floats are clamped to 0..1
  // as MatteToMask does. The plane holds at least the grid's pixels, and only those are written.
  void ResampleMask(const TensorDesc& output, std::span<uint8_t> plane) const;

 private:
  std::vector<uint32_t> table;
};

}  // namespace ns_qim
