// The portable converters, which take any size and serve the vector forms for narrow rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "cpu/pixel_conversion.h"

namespace ns_qim {
namespace {

// PixelAt loads a pixel as one word, and the shifts then take byte 0 to be the lowest.
static_assert(std::endian::native == std::endian::little);

float ScaleAndShift(float value, float scale, float bias) {
#if defined(__aarch64__)
  // Rounds once, after the sum, where the other branch also rounds the product.
  return std::fma(value, scale, bias);
#else
  // The x86-64 vector forms hand narrow rows to this code, so it has to round as they do, or the
  // same value could convert differently at another width.
  return value * scale + bias;
#endif
}

// NaN fails the comparison and so becomes 0.
uint8_t ClampToByte(float value) {
  // The limits come before the cast, because converting a float that does not fit the byte is
  // undefined. The cast drops the fraction: 254.9 gives 254.
  return value > 0.0f ? static_cast<uint8_t>(std::min(value, 255.0f)) : 0;
}

// Whole pixels and shifts, because compilers vectorise those far better than every fourth byte.
uint32_t PixelAt(const uint8_t* row, int32_t x) {
  uint32_t pixel;
  // A copy, because the row need not be aligned for a 32-bit read.
  std::memcpy(&pixel, row + 4 * x, sizeof pixel);
  return pixel;
}

float Colour(uint32_t pixel, const PixelChannels& channels, int c) {
  // Bytes 10, 20, 30, 40 load as 0x281E140A; with byteOf[c] = 2 the shift is 16 and leaves 0x1E,
  // which is 30.
  const auto byte = static_cast<float>((pixel >> 8 * channels.byteOf[c]) & 0xFF);
  // A true division: multiplying by the reciprocal could round differently.
  return (byte - channels.mean[c]) / channels.deviation[c];
}

}  // namespace

// A width or height of 0 or less writes nothing, here and in the other loops below.
void ConvertF32ToU8(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                    int32_t width, int32_t height, float scale, float bias) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[y * dstStride + x] = ClampToByte(ScaleAndShift(src[y * srcStride + x], scale, bias));
    }
  }
}

void ConvertU8ToF32(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                    int32_t width, int32_t height, float scale, float bias) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[y * dstStride + x] = ScaleAndShift(src[y * srcStride + x], scale, bias);
    }
  }
}

void RoundF32ToU8(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                  int32_t width, int32_t height) {
  // From 2^23 on, floats are 1 apart: the addition rounds, and the bits count up from the offset's.
  // Clamping those bits as integers lets the loop vectorise, which comparing floats would not.
  constexpr float kOffset = 0x1p23F;
  // These bits are 0x4B000000, whose low byte is 0, so the final cast keeps just the count. For
  // 2.5 the sum ties to the even 2^23 + 2, the bits are kZero + 2 and the byte is 2.
  constexpr auto kZero = std::bit_cast<int32_t>(kOffset);
  constexpr int32_t kInfinity = 0x7F800000;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Negative inputs give bits below kZero and clamp to byte 0, as does a NaN with its sign bit
      // set, which is a negative integer. Other NaNs lie above kInfinity and are replaced by 0
      // first. Infinity itself is not above it and clamps to 255.
      const auto bits = std::bit_cast<int32_t>(src[y * srcStride + x] + kOffset);
      dst[y * dstStride + x] =
          static_cast<uint8_t>(std::clamp(bits > kInfinity ? 0 : bits, kZero, kZero + 255));
    }
  }
}

void NormaliseU8ToF32(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                      int32_t width, int32_t height, float mean, float deviation) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      dst[y * dstStride + x] = (static_cast<float>(src[y * srcStride + x]) - mean) / deviation;
    }
  }
}

void SplitPixels(float* dst, int64_t dstStride, int64_t planeStride, const uint8_t* src,
                 int64_t srcStride, int32_t width, int32_t height, const PixelChannels& channels) {
  const PixelChannels own = channels;  // Which the stores cannot change.
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + y * srcStride;
    float* first = dst + y * dstStride;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t pixel = PixelAt(row, x);
      // With a dstStride of 10 and a planeStride of 100, pixel 3 of row 2 goes to dst[23],
      // dst[123] and dst[223].
      for (int c = 0; c < 3; ++c) first[c * planeStride + x] = Colour(pixel, own, c);
    }
  }
}

void InterleavePixels(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                      int32_t width, int32_t height, const PixelChannels& channels) {
  // A local copy, as in SplitPixels: the floats written through dst could otherwise alias the
  // means and deviations, which would have to be reloaded.
  const PixelChannels own = channels;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + y * srcStride;
    float* out = dst + y * dstStride;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t pixel = PixelAt(row, x);
      // Pixel 2 comes from bytes 8 to 11 of the row and fills out[6] to out[8].
      for (int c = 0; c < 3; ++c) out[3 * x + c] = Colour(pixel, own, c);
    }
  }
}

void MergePlanes(uint8_t* dst, int64_t dstStride, const uint8_t* const src[3],
                 const int64_t srcStrides[3], int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = dst + y * dstStride;
    const uint8_t* c0 = src[0] + y * srcStrides[0];
    const uint8_t* c1 = src[1] + y * srcStrides[1];
    const uint8_t* c2 = src[2] + y * srcStrides[2];
    for (int32_t x = 0; x < width; ++x) {
      row[4 * x] =
          0;  // Nothing reads the first byte, but a gap would keep the loop from vectorising.
      // PixelLuma takes bytes 1, 2 and 3 as red, green and blue, so planes in that order give
      // pixels it can read.
      row[4 * x + 1] = c0[x];
      row[4 * x + 2] = c1[x];
      row[4 * x + 3] = c2[x];
    }
  }
}

void PixelLuma(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
               int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + y * srcStride;
    uint8_t* out = dst + y * dstStride;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t pixel = PixelAt(row, x);
      const double r = (pixel >> 8) & 0xFF, g = (pixel >> 16) & 0xFF, b = pixel >> 24;
      // Needs no clamp: black gives 16, and white gives 0.859 * 255 + 16 = 235.045, cut to 235.
      // Keep the order of the sum, since another could round to the other side of an integer and
      // change the byte.
      out[x] = static_cast<uint8_t>(static_cast<int32_t>(0.257 * r + 0.504 * g + 0.098 * b + 16));
    }
  }
}

constinit const PixelConverters kPixelConvertersPortable = {
    .ConvertF32ToU8 = ConvertF32ToU8,
    .ConvertU8ToF32 = ConvertU8ToF32,
    .RoundF32ToU8 = RoundF32ToU8,
    .NormaliseU8ToF32 = NormaliseU8ToF32,
    .SplitPixels = SplitPixels,
    .InterleavePixels = InterleavePixels,
    .MergePlanes = MergePlanes,
    .PixelLuma = PixelLuma,
};

}  // namespace ns_qim
