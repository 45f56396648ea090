// Between pixel buffers and the packed float planes of a graph.
#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"

namespace ns_qim {

constexpr int32_t PlaneCount(PixelBufferFormat format) {
  return BytesPerPixel(format) == 4 ? 3 : 1;
}

// Writes R, G and B planes, or the one plane of a gray image. Values are not scaled.
void ImageToPlanes(const PixelBuffer& image, float* planes);

// Writes R, G and B side by side for each pixel, as a graph whose image input lies channels last
// reads them; a gray image as its one plane. Values are not scaled.
void ImageToPixels(const PixelBuffer& image, float* pixels);

// Fills a gray image. For 8 bits, values are clamped and rounded, ties to even; NaN becomes 0.
void PlaneToImage(const float* plane, PixelBuffer& image);

}  // namespace ns_qim
