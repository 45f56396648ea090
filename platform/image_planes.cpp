/*
 * Converts between pixel buffers and tightly packed float planes. Both directions find each image
 * row through Row and advance the plane by the width alone, so padding in the image does not reach
 * the floats. Values are not scaled: a byte of 255 becomes 255.0. Colour images yield red, green
 * and blue planes in that order, and the way back writes a single gray plane.
 */
#include "platform/image_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/half_float.h"

namespace ns_qim {
namespace {

// SplitColours takes byte n of a pixel from bits 8 * n upwards, which holds for this byte order.
static_assert(std::endian::native == std::endian::little);

// Whole pixels and shifts, because compilers vectorise those far better than every fourth byte.
template <int kRedByte, int kGreenByte, int kBlueByte>
void SplitColours(const PixelBuffer& image, float* planes) {
  const size_t width = image.Width();
  const size_t planeSize = width * image.Height();
  for (int32_t y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.Row(y);
    float* red = planes + y * width;
    float* green = red + planeSize;
    // In an image of 256 by 144, row 2 starts at 512 in red, 37376 in green and 74240 in blue.
    float* blue = green + planeSize;
    for (size_t x = 0; x < width; ++x) {
      int32_t pixel = 0;
      std::memcpy(&pixel, row + 4 * x, sizeof pixel);
      // The pixel is signed, so a shift by 24 may drag sign bits along; the mask removes them.
      red[x] = static_cast<float>((pixel >> 8 * kRedByte) & 0xFF);
      green[x] = static_cast<float>((pixel >> 8 * kGreenByte) & 0xFF);
      blue[x] = static_cast<float>((pixel >> 8 * kBlueByte) & 0xFF);
    }
  }
}

uint8_t RoundToByte(float value) {
  // From 2^23 on, floats are 1 apart: the addition rounds, and the bits count up from the offset's.
  // Clamping those bits as integers lets the loop vectorise, which comparing floats would not.
  constexpr float kOffset = 0x1p23F;
  constexpr auto kZero = std::bit_cast<int32_t>(kOffset);
  constexpr int32_t kInfinity = 0x7F800000;
  const auto bits = std::bit_cast<int32_t>(value + kOffset);
  // The offset's low byte is zero, so the cast leaves the number itself: 2.5 gives 2, 3.5 gives 4,
  // 300 gives 255. Negative values fall below kZero and give 0, as a NaN does, while positive
  // infinity gives 255.
  return static_cast<uint8_t>(std::clamp(bits > kInfinity ? 0 : bits, kZero, kZero + 255));
}

const uint16_t* HalfRow(const PixelBuffer& image, int32_t y) {
  return reinterpret_cast<const uint16_t*>(image.Row(y));
}

}  // namespace

// The caller provides width * height floats, or three times as many for the two colour formats.
void ImageToPlanes(const PixelBuffer& image, float* planes) {
  const size_t width = image.Width();
  switch (image.Format()) {
    case PixelBufferFormat::BGRA32:
      return SplitColours<2, 1, 0>(image, planes);
    case PixelBufferFormat::ARGB32:
      return SplitColours<1, 2, 3>(image, planes);
    case PixelBufferFormat::GRAY16_HALF:
      for (int32_t y = 0; y < image.Height(); ++y) {
        std::transform(HalfRow(image, y), HalfRow(image, y) + width, planes + y * width,
                       HalfToFloat);
      }
      return;
    case PixelBufferFormat::GRAY8:
      for (int32_t y = 0; y < image.Height(); ++y) {
        std::copy_n(image.Row(y), width, planes + y * width);
      }
  }
}

// The image must be gray: any format but GRAY16_HALF is written as one byte per pixel.
void PlaneToImage(const float* plane, PixelBuffer& image) {
  const size_t width = image.Width();
  if (image.Format() == PixelBufferFormat::GRAY16_HALF) {
    for (int32_t y = 0; y < image.Height(); ++y, plane += width) {
      std::transform(plane, plane + width, reinterpret_cast<uint16_t*>(image.Row(y)), FloatToHalf);
    }
    return;
  }
  for (int32_t y = 0; y < image.Height(); ++y, plane += width) {
    std::transform(plane, plane + width, image.Row(y), RoundToByte);
  }
}

}  // namespace ns_qim
