#pragma once

#include <cstdint>

// The filters that portrait segmentation runs on its 8-bit masks. Kernels check no argument and
// allocate nothing. Strides are in bytes, and nothing needs to be aligned.

namespace ns_qim {

// Writes w x h pixels and reads one pixel further on every side. The planes must not overlap.
using Filter3x3Kernel = void(uint8_t* dst, intptr_t dstStride, const uint8_t* src,
                             intptr_t srcStride, int32_t w, int32_t h);

// Pulls the undecided pixels of cur towards prev. Both planes are w * h contiguous bytes.
using TemporalBlendKernel = void(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h);

// A slot may hold any form, so callers keep to the strictest sizes: w >= 32 and h >= 2 for the
// filters, w a positive multiple of 32 and h >= 1 for the blend.
struct MaskKernelTable {
  Filter3x3Kernel* BoxFilter3x3;
  Filter3x3Kernel* MaxFilter3x3;
  TemporalBlendKernel* TemporalBlend;
};

void InitMaskKernels(MaskKernelTable* table, uint32_t cpuFeatures);

// Fills a frame of border pixels around the w x h area at origin with the nearest pixel of the
// area. Takes the table for uniformity with its filters and does not read it.
void ReplicateBorder(const MaskKernelTable* table, uint8_t* origin, int32_t w, int32_t h,
                     intptr_t stride, int32_t border);

// The box filter gives (sum * kBoxScale) >> 16, a factor of 57/512: just enough above a ninth for
// a uniform area to keep its value.
constexpr uint16_t kBoxScale = 57 << 7;

// A pixel from kFirstUndecided to kLastUndecided becomes
// ((previous * prev + current * cur) * scale) >> 16; the others are kept.
struct BlendWeights {
  uint16_t previous;
  uint16_t current;
  uint16_t scale;
};
constexpr uint8_t kFirstUndecided = 14;
constexpr uint8_t kLastUndecided = 241;

// The portable forms take any size.
Filter3x3Kernel BoxFilter3x3C, MaxFilter3x3C;
TemporalBlendKernel TemporalBlendC;

// The weights of the blend differ between the architectures.
#if defined(__x86_64__)
constexpr BlendWeights kBlendWeights = {7, 3, 6554};
#else
constexpr BlendWeights kBlendWeights = {3, 2, 13107};
#endif

// One table per instruction set. Its vector filters need h >= 2 and w of at least one block, its
// blend w in whole blocks: 16 pixels, or 32 in the AVX2 table.
extern const MaskKernelTable kMaskKernelsPortable;
#if defined(__x86_64__)
extern const MaskKernelTable kMaskKernelsSse2, kMaskKernelsAvx2;
#else
extern const MaskKernelTable kMaskKernelsNeon;
#endif

}  // namespace ns_qim
