#include "cpu/pixel_conversion.h"

#include <algorithm>
#include <cmath>

#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

float ScaleAndShift(float value, float scale, float bias) {
#if defined(__aarch64__)
  return std::fma(value, scale, bias);
#else
  return value * scale + bias;
#endif
}

// NaN fails the comparison and so becomes 0.
uint8_t ClampToByte(float value) {
  return value > 0.0f ? static_cast<uint8_t>(std::min(value, 255.0f)) : 0;
}

}  // namespace

void ConvertF32ToU8(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                    int32_t width, int32_t height, float scale, float bias) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[y * dstStride + x] = ClampToByte(ScaleAndShift(src[y * srcStride + x], scale, bias));
    }
  }
}

void ConvertU8ToF32(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                    int32_t width, int32_t height, float scale, float bias) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[y * dstStride + x] = ScaleAndShift(src[y * srcStride + x], scale, bias);
    }
  }
}

PixelConverters ChoosePixelConverters([[maybe_unused]] uint32_t cpuFeatures) {
#if defined(__x86_64__)
  if (cpuFeatures & kCpuAvx2) {
    return {ConvertF32ToU8Avx2, ConvertU8ToF32Avx2,   RoundF32ToU8Avx2, NormaliseU8ToF32Avx2,
            SplitPixelsAvx2,    InterleavePixelsAvx2, MergePlanesAvx2};
  }
  if (cpuFeatures & kCpuSse2) {
    return {ConvertF32ToU8Sse2, ConvertU8ToF32Sse2,   RoundF32ToU8Sse2, NormaliseU8ToF32Sse2,
            SplitPixelsSse2,    InterleavePixelsSse2, MergePlanesSse2};
  }
#else
  // The first two have no NEON form.
  if (cpuFeatures & kCpuNeon) {
    return {ConvertF32ToU8,  ConvertU8ToF32,       RoundF32ToU8Neon, NormaliseU8ToF32Neon,
            SplitPixelsNeon, InterleavePixelsNeon, MergePlanesNeon};
  }
#endif
  return {ConvertF32ToU8, ConvertU8ToF32,   RoundF32ToU8, NormaliseU8ToF32,
          SplitPixels,    InterleavePixels, MergePlanes};
}

const PixelConverters* GetPixelConverters() {
  static const PixelConverters converters = ChoosePixelConverters(CpuFeatures);
  return &converters;
}

}  // namespace ns_qim
