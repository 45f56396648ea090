/*
 * Feeds scripted CPUID and XGETBV answers to the x86 detection and compares the feature word that
 * it returns. The scripted functions have no context argument, so the test passes the current
 * processor to them through a global pointer, which must be set before each call. A last test
 * compares the features found on the real processor with the compiler's built-in detection.
 */
#include "cpu/detect_x86.h"

#include <gtest/gtest.h>

#include "cpu/cpu_features.h"

namespace ns_qim::test {
namespace {

constexpr uint32_t kMmxAndSse2 = 1 << 23 | 1 << 26, kFma = 1 << 12, kOsXsave = 1 << 27,
                   kAvx = 1 << 28;

struct Processor {
  const char* name;
  uint32_t highestLeaf, leaf1Edx, leaf1Ecx, xcr0, leaf7Ebx;
  uint32_t expected;
};

const Processor* simulated = nullptr;

void SimulatedCpuId(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  *eax = leaf == 0 ? simulated->highestLeaf : 0;
  *ebx = leaf == 7 ? simulated->leaf7Ebx : 0;
  *ecx = leaf == 1 ? simulated->leaf1Ecx : 0;
  *edx = leaf == 1 ? simulated->leaf1Edx : 0;
}

void SimulatedXGetBv(uint32_t, uint32_t* eax, uint32_t* edx) {
  // XGETBV is an invalid instruction while OSXSAVE is off, so the detection must test that bit
  // first.
  EXPECT_TRUE(simulated->leaf1Ecx & kOsXsave) << "the instruction would fault";
  *eax = simulated->xcr0;
  *edx = 0;
}

TEST(CpuFeatures, CountsOnlyWhatBothProcessorAndSystemSupport) {
  // An xcr0 of 7 says that the system saves the x87, SSE and AVX state; 3 lacks the last, which
  // hides AVX, AVX2 and FMA although the processor has them. Leaf 7 counts only if the highest
  // leaf reaches it: with 6, the AVX2 bit in it is ignored.
  constexpr Processor kProcessors[] = {
      {"everything", 13, ~0u, ~0u, 7, ~0u, 0x1000037F},
      {"no leaves", 0, ~0u, ~0u, 7, ~0u, 0},
      {"no MMX", 13, ~(1u << 23), ~0u, 7, ~0u, 0},
      {"SSE3 and SSE4.1", 1, kMmxAndSse2, 1 | 1 << 19, 0, 0, 0x1000000B},
      {"SSSE3 and POPCNT", 1, kMmxAndSse2, 1 << 9 | 1 << 23, 0, 0, 0x10000025},
      {"no OSXSAVE", 13, kMmxAndSse2, kAvx, 7, ~0u, 0x10000001},
      {"AVX state not saved", 13, kMmxAndSse2, kOsXsave | kAvx, 3, ~0u, 0x10000001},
      {"no leaf 7", 6, kMmxAndSse2, kOsXsave | kAvx, 7, ~0u, 0x10000041},
      {"no AVX2", 7, kMmxAndSse2, kOsXsave | kAvx, 7, ~(1u << 5), 0x10000041},
      {"AVX2 and FMA", 7, kMmxAndSse2, kOsXsave | kAvx | kFma, 7, 1u << 5, 0x10000341},
      {"FMA without the AVX state", 13, kMmxAndSse2, kOsXsave | kAvx | kFma, 3, ~0u, 0x10000001},
  };
  for (const Processor& processor : kProcessors) {
    SCOPED_TRACE(processor.name);
    simulated = &processor;
    EXPECT_EQ(IdentifyProcessor(SimulatedCpuId, SimulatedXGetBv), processor.expected);
  }
}

TEST(CpuFeatures, AgreesWithTheCompilersOwnDetection) {
  EXPECT_EQ((CpuFeatures & kCpuSse41) != 0, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ((CpuFeatures & kCpuAvx2) != 0, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ((CpuFeatures & kCpuFma) != 0, __builtin_cpu_supports("fma") != 0);
}

}  // namespace
}  // namespace ns_qim::test
