#include "platform/pixel_buffer.h"

#include <new>

namespace ns_qim {
namespace {

// Rows start a whole number of cache lines apart.
constexpr size_t kRowMultiple = 64;
// Far beyond any video frame, so that a wild size is refused before memory is committed to it.
constexpr size_t kMaxAllocatedBytes = size_t{1} << 30;

}  // namespace

bool PixelBuffer::Wrap(PixelBufferFormat newFormat, int32_t newWidth, int32_t newHeight,
                       uint8_t* pixels, int64_t stride) {
  if (!pixels || newWidth < 1 || newHeight < 1) return false;
  if (stride < static_cast<int64_t>(newWidth * BytesPerPixel(newFormat))) return false;
  format = newFormat;
  width = newWidth;
  height = newHeight;
  bytesPerRow = stride;
  base = pixels;
  return true;
}

bool PixelBuffer::Allocate(PixelBufferFormat newFormat, int32_t newWidth, int32_t newHeight) {
  if (newWidth < 1 || newHeight < 1) return false;
  const size_t rowBytes = newWidth * BytesPerPixel(newFormat);
  const size_t stride = (rowBytes + kRowMultiple - 1) / kRowMultiple * kRowMultiple;
  if (stride > kMaxAllocatedBytes / newHeight) return false;
  try {
    storage.resize(stride * newHeight);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Wrap(newFormat, newWidth, newHeight, storage.data(), static_cast<int64_t>(stride));
}

}  // namespace ns_qim
