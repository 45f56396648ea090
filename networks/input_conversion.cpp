/*
 * Fills a network's input buffer from a float tensor or from the region of an 8-bit frame.
 * ConvertInput chooses the path by the type of the given tensor: floats go straight to CopyFloats,
 * while an image goes to ConvertFrame, which checks the plane, the format and the record before a
 * pixel is addressed. The pixel format and the buffer's type then select the converter. Each
 * converter compares element counts ahead of its first write, so a refusal leaves the buffer as it
 * was.
 */
#include "networks/input_conversion.h"

#include <cstdint>
#include <cstring>

#include "core/base/frame_record.h"
#include "core/base/tensor.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInputHasNoData = Code(0xFFCAFFBF);
constexpr ErrorCode kFrameHasNoPlane = Code(0xFFC2FFBF);
constexpr ErrorCode kByteInputNeedsGray = Code(0xFFA5FFBB);
constexpr ErrorCode kUnsupportedPixelFormat = Code(0xFF6AFFBB);
constexpr ErrorCode kInputSizeDiffers = Code(0xFF61FFBD);
constexpr ErrorCode kUnsupportedInputType = Code(0xFF59FFBB);

using Channels = std::array<float, 3>;

// y counts from the top of the region. Its 64 bits widen the product with the stride, so a large
// frame does not overflow 32-bit arithmetic.
const uint8_t* RegionRow(const VideoFrame& frame, int64_t y) {
  return frame.planes[0] + (frame.roiY + y) * frame.strides[0] + frame.roiX;
}

// The record's check has found the region's sides not negative.
bool RegionFills(const VideoFrame& frame, uint64_t channels, const TensorDesc& own) {
  // The 64-bit channel count comes first so that the whole product is computed in 64 bits. A
  // region of 256 by 144 with three channels needs exactly 110592 elements.
  return channels * frame.roiWidth * frame.roiHeight == own.count;
}

ErrorCode CopyGray(const VideoFrame& frame, const TensorDesc& own) {
  if (!RegionFills(frame, 1, own)) return kInputSizeDiffers;
  auto* dst = static_cast<uint8_t*>(own.data);
  // Without a gap between rows the region is one block, whose length is own.count because
  // RegionFills has just matched the two.
  if (frame.strides[0] == frame.roiWidth) {
    BoundedCopy(dst, RegionRow(frame, 0), own.count);
    return kSuccess;
  }
  for (int32_t y = 0; y < frame.roiHeight; ++y, dst += frame.roiWidth) {
    BoundedCopy(dst, RegionRow(frame, y), frame.roiWidth);
  }
  return kSuccess;
}

ErrorCode ConvertGray(const VideoFrame& frame, const TensorDesc& own) {
  if (!RegionFills(frame, 1, own)) return kInputSizeDiffers;
  auto* dst = static_cast<float*>(own.data);
  for (int32_t y = 0; y < frame.roiHeight; ++y, dst += frame.roiWidth) {
    const uint8_t* row = RegionRow(frame, y);
    // Gray ignores the mean and the deviation: 0 becomes 0, 51 becomes 0.2 and 255 becomes 1.
    for (int32_t x = 0; x < frame.roiWidth; ++x) dst[x] = static_cast<float>(row[x]) / 255.0f;
  }
  return kSuccess;
}

// Reading each pixel as one word and shifting lets the compiler vectorise the row, which picking
// every fourth byte does not.
template <int kFirstColourByte, size_t kPixelStep>
void NormaliseRow(const uint8_t* __restrict row, size_t width, Channels mean, Channels deviation,
                  float* __restrict dst0, float* __restrict dst1, float* __restrict dst2) {
  for (size_t x = 0; x < width; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, row + 4 * x, sizeof pixel);
    const auto channel = [&](int c) {
      // On a little-endian machine a shift by 8 * n brings down byte n of the pixel: with a first
      // colour byte of 1 the three channels use shifts of 8, 16 and 24.
      const auto byte = static_cast<int32_t>((pixel >> (8 * (kFirstColourByte + c))) & 0xFF);
      return (static_cast<float>(byte) - mean[c]) / deviation[c];
    };
    dst0[x * kPixelStep] = channel(0);
    dst1[x * kPixelStep] = channel(1);
    dst2[x * kPixelStep] = channel(2);
  }
}

// Colours keep their order in memory, so mean[0] and deviation[0] apply to the byte at
// kFirstColourByte, whichever colour that is.
template <int kFirstColourByte, bool kInterleaved>
ErrorCode ConvertColour(const VideoFrame& frame, const TensorDesc& own, const Channels& mean,
                        const Channels& deviation) {
  if (!RegionFills(frame, 3, own)) return kInputSizeDiffers;
  constexpr size_t kPixelStep = kInterleaved ? 3 : 1;
  // For a planar region of 256 by 144 the channels start at 0, 36864 and 73728. Interleaved they
  // start at 0, 1 and 2, and a row takes 768 floats.
  const size_t channelStep = kInterleaved ? 1 : own.count / 3;
  const size_t width = frame.roiWidth;
  auto* dst = static_cast<float*>(own.data);
  for (int32_t y = 0; y < frame.roiHeight; ++y, dst += width * kPixelStep) {
    NormaliseRow<kFirstColourByte, kPixelStep>(RegionRow(frame, y), width, mean, deviation, dst,
                                               dst + channelStep, dst + 2 * channelStep);
  }
  return kSuccess;
}

// Bytes per pixel of the formats that a float input takes; 0 for the others.
int32_t PixelBytes(PixelFormat format) {
  switch (format) {
    case PIXEL_GRAY8:
      return 1;
    case PIXEL_BGRA:
    case PIXEL_ARGB:
    case PIXEL_ARGB_ALT:
    case PIXEL_ARGB_HWC:
      return 4;
    default:
      return 0;
  }
}

ErrorCode ConvertFrame(const VideoFrame& frame, const TensorDesc& own, const Channels& mean,
                       const Channels& deviation) {
  if (!frame.planes[0]) return kFrameHasNoPlane;
  // A byte buffer receives the pixels unchanged, so a format of several bytes per pixel cannot
  // fill it.
  if (own.type == TensorType::U8 && frame.pixelFormat != PIXEL_GRAY8) return kByteInputNeedsGray;
  const int32_t pixelBytes = PixelBytes(frame.pixelFormat);
  if (pixelBytes == 0) return kUnsupportedPixelFormat;
  if (const ErrorCode result = CheckFrameRecord(frame, {.pixelBytes = pixelBytes})) return result;

  if (own.type == TensorType::U8) return CopyGray(frame, own);
  switch (frame.pixelFormat) {
    case PIXEL_GRAY8:
      return ConvertGray(frame, own);
    case PIXEL_BGRA:
      return ConvertColour<0, false>(frame, own, mean, deviation);
    case PIXEL_ARGB_HWC:
      return ConvertColour<1, true>(frame, own, mean, deviation);
    // PixelBytes has refused every format without a size, which leaves the two planar ARGB ones
    // here.
    default:
      return ConvertColour<1, false>(frame, own, mean, deviation);
  }
}

ErrorCode CopyFloats(const TensorDesc& given, const TensorDesc& own) {
  if (given.count != own.count) return kInputSizeDiffers;
  // The byte count below assumes elements of four bytes on both sides.
  if (ElementSize(own.type) != sizeof(float)) return kUnsupportedInputType;
  BoundedCopy(own.data, given.data, own.count * sizeof(float));
  return kSuccess;
}

}  // namespace

ErrorCode ConvertInput(const TensorDesc& given, const TensorDesc& own, const Channels& mean,
                       const Channels& deviation) {
  if (!given.data) return kInputHasNoData;
  // The caller's floats are taken as they are, without mean or deviation.
  if (given.type == TensorType::F32) return CopyFloats(given, own);
  if (given.type != TensorType::IMAGE) return kUnsupportedInputType;
  // For an image, data is the address of a VideoFrame record and not of the pixels.
  return ConvertFrame(*static_cast<const VideoFrame*>(given.data), own, mean, deviation);
}

}  // namespace ns_qim
