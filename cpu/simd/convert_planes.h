#pragma once

#include "cpu/simd/pixel_channels.h"

// Conversion between floats and bytes, for x86-64.

namespace ns_qim::QIM_ISA {

[[gnu::flatten]] inline void FloatsToBytes(uint8_t* dst, int64_t dstStride, const float* src,
                                           int64_t srcStride, int32_t width, int32_t height,
                                           float scale, float bias) {
  if (width < kBytes) {
    return ConvertF32ToU8(dst, dstStride, src, srcStride, width, height, scale, bias);
  }
  // Whatever is no 32-bit integer truncates to the lowest one and narrows to 0. That suits NaN and
  // large negative values; large positive ones have to be limited first.
  NarrowFloats(dst, dstStride, src, srcStride, width, height,
               [=](F32 v) { return Truncate(Min(Broadcast<F32>(255.0f), v * scale + bias)); });
}

[[gnu::flatten]] inline void BytesToFloats(float* dst, int64_t dstStride, const uint8_t* src,
                                           int64_t srcStride, int32_t width, int32_t height,
                                           float scale, float bias) {
  if (width < kBytes) {
    return ConvertU8ToF32(dst, dstStride, src, srcStride, width, height, scale, bias);
  }
  WidenBytes(dst, dstStride, src, srcStride, width, height,
             [=](F32 v) { return v * scale + bias; });
}

}  // namespace ns_qim::QIM_ISA
