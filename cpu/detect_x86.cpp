/*
 * Decodes the feature word leaf by leaf, where each step first checks that the next question may
 * be asked. The two instructions come in as parameters, so the decoding also works on answers that
 * a caller supplies.
 */
#include "cpu/detect_x86.h"

#include <cpuid.h>

#include "cpu/cpu_features.h"

namespace ns_qim {
namespace {

// XCR0: the system saves both the SSE registers and the upper halves that AVX adds.
constexpr uint32_t kAvxState = 0x6;

// Needs every bit: against kAvxState, a word of 0x2 fails.
constexpr bool HasAll(uint32_t word, uint32_t bits) { return (word & bits) == bits; }

}  // namespace

void CpuId(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  __cpuid_count(leaf, 0, *eax, *ebx, *ecx, *edx);
}

void XGetBv(uint32_t index, uint32_t* eax, uint32_t* edx) {
  asm volatile("xgetbv" : "=a"(*eax), "=d"(*edx) : "c"(index));
}

uint32_t IdentifyProcessor(decltype(CpuId)& cpuId, decltype(XGetBv)& xGetBv) {
  uint32_t highestLeaf = 0, eax = 0, ebx = 0, ecx = 0, edx = 0;
  cpuId(0, &highestLeaf, &ebx, &ecx, &edx);
  if (highestLeaf == 0) return 0;
  cpuId(1, &eax, &ebx, &ecx, &edx);
  if (!(edx & bit_MMX)) return 0;

  uint32_t word = kCpuX86_64;
  if (edx & bit_SSE2) word |= kCpuSse2;
  if (ecx & bit_SSE3) word |= kCpuSse3;
  if (ecx & bit_SSSE3) word |= kCpuSsse3;
  if (ecx & bit_SSE4_1) word |= kCpuSse41;
  if (ecx & bit_SSE4_2) word |= kCpuSse42;
  if (ecx & bit_POPCNT) word |= kCpuPopcnt;

  // Has to come before xGetBv, which faults without OSXSAVE.
  if (!HasAll(ecx, bit_OSXSAVE | bit_AVX)) return word;
  // Overwrites eax and edx, but ecx still holds leaf 1 for the FMA test.
  xGetBv(0, &eax, &edx);
  if (!HasAll(eax, kAvxState)) return word;
  word |= kCpuAvx;
  if (ecx & bit_FMA) word |= kCpuFma;

  // A leaf above the highest can return another leaf's data.
  if (highestLeaf < 7) return word;
  cpuId(7, &eax, &ebx, &ecx, &edx);
  return (ebx & bit_AVX2) ? word | kCpuAvx2 : word;
}

uint32_t DetectCpuFeatures() { return IdentifyProcessor(CpuId, XGetBv); }

}  // namespace ns_qim
