/*
 * Picks one table of converters by feature word and keeps a copy for later calls.
 */
#include "cpu/pixel_conversion.h"

#include "cpu/cpu_features.h"

namespace ns_qim {

PixelConverters ChoosePixelConverters(uint32_t cpuFeatures) {
#if defined(__x86_64__)
  if (cpuFeatures & kCpuAvx2) return kPixelConvertersAvx2;
  if (cpuFeatures & kCpuSse2) return kPixelConvertersSse2;
#else
  if (cpuFeatures & kCpuNeon) return kPixelConvertersNeon;
#endif
  return kPixelConvertersPortable;
}

const PixelConverters* GetPixelConverters() {
  // Initialised once, so a call before InitCpuInfo would keep the portable table for good.
  static const PixelConverters converters = ChoosePixelConverters(CpuFeatures);
  return &converters;
}

}  // namespace ns_qim
