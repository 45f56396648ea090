// The vector forms of the luma must give the portable form's bytes, which the doubles' roundings
// decide: at about one colour in a thousand the sum lies on a whole number, so every colour is
// compared, not a sample.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu_features.h"
#include "cpu/pixel_conversion.h"

namespace ns_qim::test {
namespace {

#if defined(__x86_64__)
TEST(PixelLuma, EveryColourGetsTheBytesOfThePortableForm) {
  constexpr int32_t kWidth = 4096, kHeight = 4096;  // One pixel for each colour.
  std::vector<uint8_t> pixels(4 * kWidth * kHeight);
  for (uint32_t colour = 0; colour < kWidth * kHeight; ++colour) {
    pixels[4 * colour] = static_cast<uint8_t>(colour * 7);  // Never read.
    pixels[4 * colour + 1] = static_cast<uint8_t>(colour >> 16);
    pixels[4 * colour + 2] = static_cast<uint8_t>(colour >> 8);
    pixels[4 * colour + 3] = static_cast<uint8_t>(colour);
  }
  std::vector<uint8_t> expected(kWidth * kHeight);
  kPixelConvertersPortable.PixelLuma(expected.data(), kWidth, pixels.data(), 4 * kWidth, kWidth,
                                     kHeight);

  const struct {
    const char* name;
    uint32_t feature;
    PixelLumaKernel* kernel;
  } forms[] = {{"SSE2", kCpuSse2, kPixelConvertersSse2.PixelLuma},
               {"AVX2", kCpuAvx2, kPixelConvertersAvx2.PixelLuma}};
  for (const auto& form : forms) {
    if (!(CpuFeatures & form.feature)) continue;
    std::vector<uint8_t> actual(kWidth * kHeight);
    form.kernel(actual.data(), kWidth, pixels.data(), 4 * kWidth, kWidth, kHeight);
    for (uint32_t colour = 0; colour < kWidth * kHeight; ++colour) {
      ASSERT_EQ(actual[colour], expected[colour])
          << form.name << ", red " << (colour >> 16) << " green " << (colour >> 8 & 0xFF)
          << " blue " << (colour & 0xFF);
    }
  }
}
#endif

}  // namespace
}  // namespace ns_qim::test
