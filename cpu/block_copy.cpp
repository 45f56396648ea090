/*
 * Fills a table of fixed-size copy routines, one for each slot of kBlockSizes, starting from the
 * portable forms and writing over them with those the processor supports.
 */
#include "cpu/block_copy.h"

#include <bit>
#include <cstring>

#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

template <int Width, int Height>
struct PortableBlockCopy {
  static void Run(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    for (int y = 0; y < Height; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, Width);
  }
};

constexpr BlockCopyKernels kPortableBlockCopies = MakeBlockCopies<PortableBlockCopy>();

}  // namespace

// Initialised at compile time, so no later dynamic initialisation can undo what the load-time
// constructor has stored.
constinit BlockCopyKernels BlockCopyTable = kPortableBlockCopies;
uint32_t BlockCopyLevel = 0;

uint32_t SetUpBlockCopies(BlockCopyKernels& table, uint32_t cpuFeatures) {
  table = kPortableBlockCopies;
#if defined(__x86_64__)
  if (cpuFeatures & kCpuSse2) table = kBlockCopiesSse2;
  if (cpuFeatures & kCpuAvx2) {
    // Narrower rows do not fill an AVX2 register.
    for (size_t slot = 0; slot < table.size(); ++slot) {
      if (kBlockSizes[slot].width >= 32) table[slot] = kBlockCopiesAvx2[slot];
    }
  }
  // The level counts features, not the kernels chosen: SSE2 with SSSE3 gives 2, though the table
  // then holds only SSE2 forms.
  return std::popcount(cpuFeatures & (kCpuSse2 | kCpuSsse3 | kCpuSse41 | kCpuAvx2));
#else
  if (!(cpuFeatures & kCpuNeon)) return 0;
  table = kBlockCopiesNeon;
  return 1;
#endif
}

void InitBlockCopyTable() {
  BlockCopyLevel = SetUpBlockCopies(BlockCopyTable, DetectCpuFeatures());
}

}  // namespace ns_qim
