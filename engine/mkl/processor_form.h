// The engine's own loops are compiled twice: for AVX2 with FMA, and for SSE2, which every x86-64
// processor runs. Both forms give the same results, so the choice depends on the processor alone.
#pragma once

#include <cstdint>

#include "cpu/cpu_features.h"

namespace ns_qim {

// The form that this processor runs best, read each call so that a test may mask features.
template <typename Function>
Function* FormForProcessor(Function* avx2Fma, Function* sse2) {
  constexpr uint32_t kAvx2Fma = kCpuAvx2 | kCpuFma;
  return (CpuFeatures & kAvx2Fma) == kAvx2Fma ? avx2Fma : sse2;
}

}  // namespace ns_qim
