/*
 * Copies pixels between image buffers, whose rows lie BytesPerRow apart, and float arrays packed
 * without gaps. The buffer's format picks the route: the shared pixel converters for 8-bit
 * channels, or a loop over rows for half floats. The caller provides float memory for
 * PlaneCount(format) * width * height values.
 */
#include "runtime/image_planes.h"

#include <algorithm>

#include "cpu/pixel_conversion.h"
#include "platform/half_float.h"

namespace ns_qim {
namespace {

// Where R, G and B lie in each pixel.
constexpr PixelChannels kBgraColours = {.byteOf = {2, 1, 0}};
// Byte 0 has no entry, as byte 3 has none above: alpha is not among the three colours.
constexpr PixelChannels kArgbColours = {.byteOf = {1, 2, 3}};

const uint16_t* HalfRow(const PixelBuffer& image, int32_t y) {
  return reinterpret_cast<const uint16_t*>(image.Row(y));
}

}  // namespace

void ImageToPlanes(const PixelBuffer& image, float* planes) {
  const int32_t width = image.Width(), height = image.Height();
  const int64_t rowBytes = static_cast<int64_t>(image.BytesPerRow());
  const PixelConverters& convert = *GetPixelConverters();
  switch (image.Format()) {
    case PixelBufferFormat::BGRA32:
      // Planes follow one another at width * height floats, widened before multiplying. For a 4 x
      // 2 image R starts at 0, G at 8 and B at 16.
      return convert.SplitPixels(planes, width, int64_t{width} * height, image.Row(0), rowBytes,
                                 width, height, kBgraColours);
    case PixelBufferFormat::ARGB32:
      return convert.SplitPixels(planes, width, int64_t{width} * height, image.Row(0), rowBytes,
                                 width, height, kArgbColours);
    case PixelBufferFormat::GRAY16_HALF:
      for (int32_t y = 0; y < height; ++y) {
        // Each row is converted alone because the buffer's rows may be padded, while row y of the
        // plane starts at y * width.
        std::transform(HalfRow(image, y), HalfRow(image, y) + width, planes + y * width,
                       HalfToFloat);
      }
      return;
    case PixelBufferFormat::GRAY8:
      // A factor of 1 and an offset of 0 keep the byte's value: 200 becomes 200.0f.
      return convert.ConvertU8ToF32(planes, width, image.Row(0), rowBytes, width, height, 1.0f,
                                    0.0f);
  }
}

void ImageToPixels(const PixelBuffer& image, float* pixels) {
  const int32_t width = image.Width(), height = image.Height();
  const int64_t rowBytes = static_cast<int64_t>(image.BytesPerRow());
  const PixelConverters& convert = *GetPixelConverters();
  switch (image.Format()) {
    case PixelBufferFormat::BGRA32:
      // A row takes three floats per pixel, so at width 4 the next one starts 12 floats on.
      return convert.InterleavePixels(pixels, int64_t{3} * width, image.Row(0), rowBytes, width,
                                      height, kBgraColours);
    case PixelBufferFormat::ARGB32:
      return convert.InterleavePixels(pixels, int64_t{3} * width, image.Row(0), rowBytes, width,
                                      height, kArgbColours);
    case PixelBufferFormat::GRAY16_HALF:
    case PixelBufferFormat::GRAY8:
      // With one channel, planar and interleaved layouts are the same.
      return ImageToPlanes(image, pixels);
  }
}

void PlaneToImage(const float* plane, PixelBuffer& image) {
  const int32_t width = image.Width(), height = image.Height();
  if (image.Format() == PixelBufferFormat::GRAY16_HALF) {
    // `plane` advances by the packed width, the image by its own row stride. Values are not
    // clamped to the 8-bit range here.
    for (int32_t y = 0; y < height; ++y, plane += width) {
      std::transform(plane, plane + width, reinterpret_cast<uint16_t*>(image.Row(y)), FloatToHalf);
    }
    return;
  }
  // Formats other than GRAY16_HALF all arrive here, so the image must be gray, with one byte per
  // pixel.
  GetPixelConverters()->RoundF32ToU8(image.Row(0), static_cast<int64_t>(image.BytesPerRow()), plane,
                                     width, width, height);
}

}  // namespace ns_qim
