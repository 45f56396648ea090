/*
 * Checks the conversions between half and single precision over the whole range of halves.
 * HalfToFloat is compared with values worked out by ldexp, and then supplies the inputs for the
 * tests of FloatToHalf, so a fault in the first can show up in both.
 */
#include "platform/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ns_qim::test {
namespace {

TEST(HalfToFloat, IsExactForEveryHalf) {
  for (uint32_t half = 0; half < 0x8000; ++half) {
    const int exponent = static_cast<int>(half >> 10);
    const uint32_t mantissa = half & 0x3FF;
    // For 0x3C00 the exponent is 15 and the mantissa 0, which gives 1024 * 2^-10 = 1.
    const float finite = exponent == 0
                             ? std::ldexp(static_cast<float>(mantissa), -24)
                             : std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
    const uint32_t bits =
        exponent == 31 ? 0x7F800000 | mantissa << 13 : std::bit_cast<uint32_t>(finite);
    // Bits are compared because NaN is unequal to itself and -0 equals 0.
    ASSERT_EQ(std::bit_cast<uint32_t>(HalfToFloat(half)), bits) << half;
    ASSERT_EQ(std::bit_cast<uint32_t>(HalfToFloat(half | 0x8000)), bits | 0x80000000) << half;
  }
}

TEST(FloatToHalf, KeepsEveryHalfAndRoundsHalfwayToEven) {
  for (uint32_t half = 0; half < 0x7C00; ++half) {
    const float exact = HalfToFloat(static_cast<uint16_t>(half));
    ASSERT_EQ(FloatToHalf(exact), half) << half;
    ASSERT_EQ(FloatToHalf(-exact), half | 0x8000) << half;
    // Halfway to the next half, and a little either side of it; the largest has its own test.
    if (half == 0x7BFF) continue;
    const float next = HalfToFloat(static_cast<uint16_t>(half + 1));
    const float middle = exact + (next - exact) / 2;
    // A tie goes to the even neighbour: halfway between 0x3C00 and 0x3C01 gives 0x3C00, and
    // halfway between 0x3C01 and 0x3C02 gives 0x3C02.
    ASSERT_EQ(FloatToHalf(middle), half % 2 ? half + 1 : half) << half;
    ASSERT_EQ(FloatToHalf(std::nextafter(middle, 0.0F)), half) << half;
    ASSERT_EQ(FloatToHalf(std::nextafter(middle, next)), half + 1) << half;
  }
}

TEST(FloatToHalf, GivesInfinityBeyondTheLargestHalfAndKeepsNaN) {
  EXPECT_EQ(FloatToHalf(65519.99F), 0x7BFF);
  // The largest half is 2047 * 32 = 65504 and the next step would be 65536, so 65520 is the tie,
  // and it goes to infinity.
  EXPECT_EQ(FloatToHalf(65520), 0x7C00);
  EXPECT_EQ(FloatToHalf(-1e30F), 0xFC00);
  EXPECT_EQ(FloatToHalf(std::numeric_limits<float>::infinity()), 0x7C00);
  // The mask leaves the sign and the lower mantissa bits open.
  EXPECT_EQ(FloatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7E00, 0x7E00);
  EXPECT_EQ(FloatToHalf(1e-9F), 0);
}

}  // namespace
}  // namespace ns_qim::test
