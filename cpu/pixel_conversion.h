#pragma once

#include <cstdint>

namespace ns_qim {

// Both directions compute src * scale + bias: with two roundings on x86-64, fused on arm64. Strides
// count elements of their own plane, and the planes must not overlap.

// Clamps to 0..255 and truncates; NaN gives 0.
using F32ToU8Kernel = void(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                           int32_t width, int32_t height, float scale, float bias);
using U8ToF32Kernel = void(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                           int32_t width, int32_t height, float scale, float bias);

struct PixelConverters {
  F32ToU8Kernel* ConvertF32ToU8;
  U8ToF32Kernel* ConvertU8ToF32;
};

// The best pair for the running processor, chosen on the first call.
const PixelConverters* GetPixelConverters();

PixelConverters ChoosePixelConverters(uint32_t cpuFeatures);

// The portable forms.
F32ToU8Kernel ConvertF32ToU8;
U8ToF32Kernel ConvertU8ToF32;

#if defined(__x86_64__)
F32ToU8Kernel ConvertF32ToU8Sse2, ConvertF32ToU8Avx2;
U8ToF32Kernel ConvertU8ToF32Sse2, ConvertU8ToF32Avx2;
#endif

}  // namespace ns_qim
