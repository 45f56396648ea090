/*
 * Builds the feature word from named system queries: one name settles the processor family, and
 * that family's table then lists the optional features to ask for.
 */
#include <span>

#include "cpu/cpu_features.h"
#include "platform/system_query.h"

namespace ns_qim {
namespace {

struct NamedFeature {
  const char* name;
  uint32_t bit;
};

constexpr NamedFeature kX86Features[] = {
    {"hw.optional.sse2", kCpuSse2},
    {"hw.optional.sse3", kCpuSse3},
    {"hw.optional.supplementalsse3", kCpuSsse3},
    {"hw.optional.sse4_1", kCpuSse41},
    {"hw.optional.sse4_2", kCpuSse42},
    {"hw.optional.avx1_0", kCpuAvx},
    {"hw.optional.avx2_0", kCpuAvx2},
};

constexpr NamedFeature kArmFeatures[] = {
    {"hw.optional.armv8_crc32", kCpuCrc32},
    {"hw.optional.arm.FEAT_DotProd", kCpuDotProduct},
};

// An empty answer is unequal to 1, so a failed query reads as a missing feature.
bool SystemReports(const char* name) { return QuerySystem(name) == 1; }

uint32_t ReportedBits(std::span<const NamedFeature> features) {
  uint32_t word = 0;
  for (const auto& [name, bit] : features) {
    if (SystemReports(name)) word |= bit;
  }
  return word;
}

}  // namespace

// User code cannot read an arm64 processor's identification registers, so the system is asked.
uint32_t DetectCpuFeatures() {
  if (SystemReports("hw.optional.x86_64")) return kCpuX86_64 | ReportedBits(kX86Features);
  // NEON has no row in the table; it comes with the family.
  if (SystemReports("hw.optional.arm64")) return kCpuArm64 | kCpuNeon | ReportedBits(kArmFeatures);
  // With no bits set, ChoosePixelConverters falls back to the portable table.
  return 0;
}

}  // namespace ns_qim
