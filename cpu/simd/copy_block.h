/*
 * Copies a block of fixed size, row by row, in whole vectors or narrower moves.
 */
#pragma once

namespace ns_qim::QIM_ISA {

template <int Width, int Height>
struct BlockCopy {
  static void Run(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    constexpr int kMove = std::min(Width, kBytes);
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; x += kMove) {
        // Width must be a multiple of kMove: 24 with 16-byte vectors would write 32.
        Store<kMove>(dst + y * dstStride + x, Load<U8, kMove>(src + y * srcStride + x));
      }
    }
  }
};

}  // namespace ns_qim::QIM_ISA
