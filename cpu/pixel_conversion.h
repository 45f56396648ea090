#pragma once

#include <cstdint>

namespace ns_qim {

// Strides count elements of their own plane, and the planes must not overlap. A scale and a bias
// compute src * scale + bias: with two roundings on x86-64, fused on arm64.

// Clamps to 0..255 and truncates; NaN gives 0.
using F32ToU8Kernel = void(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                           int32_t width, int32_t height, float scale, float bias);
using U8ToF32Kernel = void(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                           int32_t width, int32_t height, float scale, float bias);

// Clamps to 0..255 and rounds to the nearest byte, ties to even; NaN gives 0.
using RoundF32ToU8Kernel = void(uint8_t* dst, int64_t dstStride, const float* src,
                                int64_t srcStride, int32_t width, int32_t height);

// (byte - mean) / deviation, each step rounded on its own, as a network's normalised input wants.
using NormaliseU8ToF32Kernel = void(float* dst, int64_t dstStride, const uint8_t* src,
                                    int64_t srcStride, int32_t width, int32_t height, float mean,
                                    float deviation);

// Three colours of a four-byte pixel: colour c is byte byteOf[c] of the pixel and becomes
// (byte - mean[c]) / deviation[c]. A mean of 0 and a deviation of 1 give the bytes unchanged.
struct PixelChannels {
  uint8_t byteOf[3];
  float mean[3] = {0.0f, 0.0f, 0.0f};
  float deviation[3] = {1.0f, 1.0f, 1.0f};
};

// Whether the colours are the bytes themselves, which the vector forms convert without dividing.
constexpr bool KeepsBytes(const PixelChannels& channels) {
  for (int c = 0; c < 3; ++c) {
    if (channels.mean[c] != 0.0f || channels.deviation[c] != 1.0f) return false;
  }
  return true;
}

// Four-byte pixels to a plane per colour: colour c of row y starts at dst + c * planeStride +
// y * dstStride. The source stride counts bytes.
using SplitPixelsKernel = void(float* dst, int64_t dstStride, int64_t planeStride,
                               const uint8_t* src, int64_t srcStride, int32_t width, int32_t height,
                               const PixelChannels& channels);

// Four-byte pixels to three floats each, side by side: a destination row holds 3 * width floats.
using InterleavePixelsKernel = void(float* dst, int64_t dstStride, const uint8_t* src,
                                    int64_t srcStride, int32_t width, int32_t height,
                                    const PixelChannels& channels);

// One byte plane per colour to four-byte pixels 0, c0, c1, c2. The destination stride counts bytes.
using MergePlanesKernel = void(uint8_t* dst, int64_t dstStride, const uint8_t* const src[3],
                               const int64_t srcStrides[3], int32_t width, int32_t height);

// The luma of four-byte pixels whose bytes 1, 2 and 3 are red, green and blue: 0.257 r + 0.504 g +
// 0.098 b + 16, summed left to right in double precision and truncated to a byte. The source stride
// counts bytes.
using PixelLumaKernel = void(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                             int32_t width, int32_t height);

struct PixelConverters {
  F32ToU8Kernel* ConvertF32ToU8;
  U8ToF32Kernel* ConvertU8ToF32;
  RoundF32ToU8Kernel* RoundF32ToU8;
  NormaliseU8ToF32Kernel* NormaliseU8ToF32;
  SplitPixelsKernel* SplitPixels;
  InterleavePixelsKernel* InterleavePixels;
  MergePlanesKernel* MergePlanes;
  PixelLumaKernel* PixelLuma;
};

// The best set for the running processor, chosen on the first call.
const PixelConverters* GetPixelConverters();

// The table of the best instruction set: AVX2 (CpuFeatures bit 0x100) over SSE2 (0x1), or NEON
// (0x20000), else the portable one.
PixelConverters ChoosePixelConverters(uint32_t cpuFeatures);

// The portable forms, which the vector forms call for rows narrower than a vector.
F32ToU8Kernel ConvertF32ToU8;
U8ToF32Kernel ConvertU8ToF32;
RoundF32ToU8Kernel RoundF32ToU8;
NormaliseU8ToF32Kernel NormaliseU8ToF32;
SplitPixelsKernel SplitPixels;
InterleavePixelsKernel InterleavePixels;
MergePlanesKernel MergePlanes;
PixelLumaKernel PixelLuma;

// One table per instruction set. NEON has no form of the first two slots and keeps the portable
// ones there.
extern const PixelConverters kPixelConvertersPortable;
#if defined(__x86_64__)
extern const PixelConverters kPixelConvertersSse2, kPixelConvertersAvx2;
#else
extern const PixelConverters kPixelConvertersNeon;
#endif

}  // namespace ns_qim
