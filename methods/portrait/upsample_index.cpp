#include "methods/portrait/upsample_index.h"

#include <algorithm>

#include "base/tensor.h"
#include "cpu/pixel_conversion.h"

namespace ns_qim {

std::vector<uint32_t> BuildUpsampleIndex(const MaskGrid& grid) {
  std::vector<uint32_t> table;
  table.reserve(grid.Pixels());
  for (int32_t row = 0; row < grid.Height(); ++row) {
    const int32_t y = std::clamp(row - grid.border, 0, grid.rows * grid.step - 1);
    for (int32_t column = 0; column < grid.Width(); ++column) {
      const int32_t x = std::clamp(column - grid.border, 0, grid.columns * grid.step - 1);
      const int32_t channel = y % grid.step * grid.step + x % grid.step;
      table.push_back((channel * grid.rows + y / grid.step) * grid.columns + x / grid.step);
    }
  }
  return table;
}

void MatteToMask(const TensorDesc& matte, std::span<uint8_t> mask) {
  if (matte.type == TensorType::U8) {
    BoundedCopy(mask.data(), matte.data, mask.size());
    return;
  }
  const auto count = static_cast<int32_t>(mask.size());
  GetPixelConverters()->ConvertF32ToU8(mask.data(), count, static_cast<const float*>(matte.data),
                                       count, count, 1, 255.0f, 0.0f);
}

void MaskResampler::ResampleMask(const TensorDesc& output, std::span<uint8_t> plane) {
  // Converting in storage order first is vector work, and leaves the look-ups a quarter of the
  // memory to jump around in.
  MatteToMask(output, elements);
  std::ranges::transform(table, plane.begin(),
                         [bytes = elements.data()](uint32_t index) { return bytes[index]; });
}

}  // namespace ns_qim
