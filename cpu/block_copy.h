#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ns_qim {

// Copies a rectangle of fixed size. Strides are in bytes; the rectangles must not overlap.
using BlockCopyKernel = void(uint8_t* dst, int64_t dstStride, const uint8_t* src,
                             int64_t srcStride);

struct BlockSize {
  int width;
  int height;
};

// In slot order.
constexpr std::array<BlockSize, 13> kBlockSizes = {{
    {4, 4},
    {4, 8},
    {8, 4},
    {8, 8},
    {8, 16},
    {16, 8},
    {16, 16},
    {16, 32},
    {32, 16},
    {32, 32},
    {32, 64},
    {64, 32},
    {64, 64},
}};

using BlockCopyKernels = std::array<BlockCopyKernel*, kBlockSizes.size()>;

// Portable from the start and switched to the processor's best forms while the library loads. Part
// of the kernel library, although no method copies blocks.
extern BlockCopyKernels BlockCopyTable;
extern uint32_t BlockCopyLevel;

// Fills a table for a processor and returns its copy level: how many of SSE2, SSSE3, SSE4.1 and
// AVX2 it has, or 1 for NEON.
uint32_t SetUpBlockCopies(BlockCopyKernels& table, uint32_t cpuFeatures);

// Sets the two variables above. Runs by itself at load, before CpuFeatures is known.
[[gnu::constructor(101)]] void InitBlockCopyTable();

// The table of Form<width, height>::Run.
template <template <int, int> class Form>
constexpr BlockCopyKernels MakeBlockCopies() {
  return []<size_t... Slot>(std::index_sequence<Slot...>) {
    return BlockCopyKernels{Form<kBlockSizes[Slot].width, kBlockSizes[Slot].height>::Run...};
  }
  (std::make_index_sequence<kBlockSizes.size()>());
}

#if defined(__x86_64__)
extern const BlockCopyKernels kBlockCopiesSse2, kBlockCopiesAvx2;
#else
extern const BlockCopyKernels kBlockCopiesNeon;
#endif

}  // namespace ns_qim
