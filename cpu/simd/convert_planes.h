#pragma once

#include "cpu/simd/walks.h"

// Conversion between floats and bytes, for x86-64.

namespace ns_qim::QIM_ISA {

constexpr intptr_t kFloatLanes = kBytes / 4;

[[gnu::flatten]] inline void FloatsToBytes(uint8_t* dst, int64_t dstStride, const float* src,
                                           int64_t srcStride, int32_t width, int32_t height,
                                           float scale, float bias) {
  if (width < kBytes) {
    return ConvertF32ToU8(dst, dstStride, src, srcStride, width, height, scale, bias);
  }
  // Whatever is no 32-bit integer truncates to the lowest one and narrows to 0. That suits NaN and
  // large negative values; large positive ones have to be limited first.
  const auto convert = [=](const float* p) {
    return Truncate(Min(Broadcast<F32>(255.0f), Load<F32>(p) * scale + bias));
  };
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kBytes>(width, [=](intptr_t x) {
      const float* p = src + y * srcStride + x;
      Store(dst + y * dstStride + x,
            NarrowInOrder(convert(p), convert(p + kFloatLanes), convert(p + 2 * kFloatLanes),
                          convert(p + 3 * kFloatLanes)));
    });
  }
}

[[gnu::flatten]] inline void BytesToFloats(float* dst, int64_t dstStride, const uint8_t* src,
                                           int64_t srcStride, int32_t width, int32_t height,
                                           float scale, float bias) {
  if (width < kBytes) {
    return ConvertU8ToF32(dst, dstStride, src, srcStride, width, height, scale, bias);
  }
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kBytes>(width, [=](intptr_t x) {
      const Quarters<S32> values = LoadInOrder(src + y * srcStride + x);
      for (int i = 0; i < 4; ++i) {
        Store(dst + y * dstStride + x + i * kFloatLanes, ToFloat(values.part[i]) * scale + bias);
      }
    });
  }
}

}  // namespace ns_qim::QIM_ISA
