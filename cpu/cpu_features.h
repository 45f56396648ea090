#pragma once

#include <cstdint>

namespace ns_qim {

// The bits of a feature word. AVX and AVX2 also say that the system saves their registers.
constexpr uint32_t kCpuSse2 = 0x1;
constexpr uint32_t kCpuSse3 = 0x2;
constexpr uint32_t kCpuSsse3 = 0x4;
constexpr uint32_t kCpuSse41 = 0x8;
constexpr uint32_t kCpuSse42 = 0x10;
constexpr uint32_t kCpuPopcnt = 0x20;
constexpr uint32_t kCpuAvx = 0x40;
constexpr uint32_t kCpuAvx2 = 0x100;
constexpr uint32_t kCpuFma = 0x200;  // Fused multiply-add on AVX registers.
constexpr uint32_t kCpuNeon = 0x20000;
constexpr uint32_t kCpuCrc32 = 0x40000;
constexpr uint32_t kCpuDotProduct = 0x80000;
constexpr uint32_t kCpuX86_64 = 0x10000000;
constexpr uint32_t kCpuArm64 = 0x20000000;

// Written while the library loads and only read afterwards.
extern uint32_t CpuFeatures;

// At least 1 each. Nothing in the library depends on them.
extern uint32_t PhysicalCpuCount;
extern uint32_t LogicalCpuCount;

// The feature word of the running processor.
uint32_t DetectCpuFeatures();

// Sets the three variables above. Runs by itself at load, ahead of ordinary static initialisers.
[[gnu::constructor(102)]] void InitCpuInfo();

}  // namespace ns_qim
