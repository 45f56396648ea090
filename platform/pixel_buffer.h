#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_qim {

enum class PixelBufferFormat : uint32_t {
  BGRA32 = 0x42475241,
  ARGB32 = 0x00000020,
  GRAY8 = 0x4C303038,        // 'L008'
  GRAY16_HALF = 0x4C303068,  // 'L00h'
};

constexpr size_t BytesPerPixel(PixelBufferFormat format) {
  return format == PixelBufferFormat::GRAY8 ? 1 : format == PixelBufferFormat::GRAY16_HALF ? 2 : 4;
}

// An image in somebody else's memory or in its own. A PIXEL_BUFFER record points to one of these.
// One object serves frame after frame: it can be wrapped or allocated again, and keeps its storage.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Both refuse a size below 1 x 1, and change nothing when they fail.
  // Also refuses null pixels and a stride shorter than a row.
  bool Wrap(PixelBufferFormat newFormat, int32_t newWidth, int32_t newHeight, uint8_t* pixels,
            int64_t stride);
  // Also fails when there is no memory for it.
  bool Allocate(PixelBufferFormat newFormat, int32_t newWidth, int32_t newHeight);

  PixelBufferFormat Format() const { return format; }
  int32_t Width() const { return width; }
  int32_t Height() const { return height; }
  size_t BytesPerRow() const { return bytesPerRow; }
  // Row 0 is null until a Wrap or an Allocate has succeeded.
  uint8_t* Row(int32_t y) { return base + y * bytesPerRow; }
  const uint8_t* Row(int32_t y) const { return base + y * bytesPerRow; }

 private:
  PixelBufferFormat format = PixelBufferFormat::GRAY8;
  int32_t width = 0;
  int32_t height = 0;
  size_t bytesPerRow = 0;
  uint8_t* base = nullptr;
  std::vector<uint8_t> storage;
};

}  // namespace ns_qim
