#pragma once

// The luma of four-byte pixels for every instruction set. The row is written as plain double
// arithmetic, which the compiler widens to the target's vectors; with contraction off every lane
// rounds as the portable form does, so all forms give the same bytes.

namespace ns_qim::QIM_ISA {

inline void LumaOfRow(uint8_t* __restrict dst, const uint8_t* __restrict src, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, src + 4 * x, sizeof pixel);
    const double r = static_cast<int32_t>((pixel >> 8) & 0xFF);
    const double g = static_cast<int32_t>((pixel >> 16) & 0xFF);
    const double b = static_cast<int32_t>(pixel >> 24);
    dst[x] = static_cast<uint8_t>(static_cast<int32_t>(0.257 * r + 0.504 * g + 0.098 * b + 16));
  }
}

inline void PixelLuma(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                      int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) LumaOfRow(dst + y * dstStride, src + y * srcStride, width);
}

}  // namespace ns_qim::QIM_ISA
