#pragma once

#include <bit>
#include <cstdint>

namespace ns_qim {

// Exact for every IEEE 754 half, subnormals and the payload of a NaN included.
constexpr float HalfToFloat(uint16_t half) {
  const uint32_t sign = (half & 0x8000U) << 16;
  const uint32_t exponent = (half >> 10) & 0x1FU;
  const uint32_t mantissa = half & 0x3FFU;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24F;
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  const uint32_t rebiased = exponent == 31 ? 255 : exponent + 112;
  return std::bit_cast<float>(sign | rebiased << 23 | mantissa << 13);
}

// Rounds to the nearest half, ties to even; beyond the largest half is infinity, and a NaN stays
// one.
inline uint16_t FloatToHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000U);
  const uint32_t magnitude = bits & 0x7FFFFFFFU;
  if (magnitude > 0x7F800000U) return sign | 0x7E00U | ((magnitude >> 13) & 0x3FFU);
  if (magnitude < 0x38800000U) {
    // A subnormal half counts units of 2^-24. Adding 2^23 rounds to a whole number, ties to even.
    const float units = std::bit_cast<float>(magnitude) * 0x1p24F + 0x1p23F;
    return sign | static_cast<uint16_t>(std::bit_cast<uint32_t>(units) - 0x4B000000U);
  }
  const uint32_t rebiased = magnitude - (uint32_t{112} << 23);
  const uint32_t rounded = (rebiased + 0xFFFU + ((rebiased >> 13) & 1U)) >> 13;
  return sign | static_cast<uint16_t>(rounded < 0x7C00U ? rounded : 0x7C00U);
}

}  // namespace ns_qim
