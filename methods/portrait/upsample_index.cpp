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

void MaskResampler::ResampleMask(const TensorDesc& output, std::span<uint8_t> plane) const {
  if (output.type == TensorType::U8) {
    const auto* bytes = static_cast<const uint8_t*>(output.data);
    std::ranges::transform(table, plane.begin(), [=](uint32_t index) { return bytes[index]; });
    return;
  }
  // The look-ups gather a run of floats small enough to stay in the first-level cache, and the
  // vector conversion writes that run to the plane: the mask is written once, and the floats are
  // read straight from the network's output.
  constexpr size_t kRun = 256;
  float gathered[kRun];
  const auto* floats = static_cast<const float*>(output.data);
  const PixelConverters& convert = *GetPixelConverters();
  for (size_t start = 0; start < table.size(); start += kRun) {
    const size_t count = std::min(kRun, table.size() - start);
    for (size_t i = 0; i < count; ++i) gathered[i] = floats[table[start + i]];
    const auto width = static_cast<int32_t>(count);
    convert.ConvertF32ToU8(plane.data() + start, width, gathered, width, width, 1, 255.0f, 0.0f);
  }
}

}  // namespace ns_qim
