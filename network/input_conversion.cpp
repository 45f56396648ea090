/*
 * Converts one caller tensor or video frame into a network's own input buffer. ConvertInput sends
 * float tensors to a plain copy and images to ConvertFrame, which checks the frame and then
 * chooses a grey or colour routine by pixel format and buffer type. Each routine first compares
 * the element count with the buffer's, so nothing is written on a mismatch. The mean and deviation
 * affect colour images only.
 */
#include "network/input_conversion.h"

#include <cstdint>

#include "base/frame_record.h"
#include "base/tensor.h"
#include "cpu/pixel_conversion.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kInputHasNoData = Code(0xFFCAFFBF);
constexpr ErrorCode kFrameHasNoPlane = Code(0xFFC2FFBF);
constexpr ErrorCode kByteInputNeedsGray = Code(0xFFA5FFBB);
constexpr ErrorCode kUnsupportedPixelFormat = Code(0xFF6AFFBB);
constexpr ErrorCode kInputSizeDiffers = Code(0xFF61FFBD);
constexpr ErrorCode kUnsupportedInputType = Code(0xFF59FFBB);
constexpr ErrorCode kRegionNotTheInputsSize = Code(0xFEB8FFBA);

using Channels = std::array<float, 3>;

// The row index is 64 bits wide so that the multiplication by the stride is too.
const uint8_t* RegionRow(const VideoFrame& frame, int64_t y) {
  return frame.planes[0] + (frame.roiY + y) * frame.strides[0] + frame.roiX;
}

// The record's check has found the region's sides not negative.
bool RegionFills(const VideoFrame& frame, uint64_t channels, const TensorDesc& own) {
  // Starting with the 64-bit channel count keeps the whole product in 64 bits. A region of 224 by
  // 224 with 3 channels needs a count of 150528.
  return channels * frame.roiWidth * frame.roiHeight == own.count;
}

ErrorCode CopyGray(const VideoFrame& frame, const TensorDesc& own) {
  if (!RegionFills(frame, 1, own)) return kInputSizeDiffers;
  auto* dst = static_cast<uint8_t*>(own.data);
  // Without padding between the rows the region is one contiguous block, and a single copy does.
  // Otherwise the loop below copies row by row and leaves the padding out.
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
  GetPixelConverters()->NormaliseU8ToF32(static_cast<float*>(own.data), frame.roiWidth,
                                         RegionRow(frame, 0), frame.strides[0], frame.roiWidth,
                                         frame.roiHeight, 0.0f, 255.0f);
  return kSuccess;
}

// Colour c is byte kFirstColourByte + c of each pixel.
template <uint8_t kFirstColourByte, bool kInterleaved>
ErrorCode ConvertColour(const VideoFrame& frame, const TensorDesc& own, const Channels& mean,
                        const Channels& deviation) {
  // With a first colour byte of 0 the pixel's bytes 0, 1 and 2 are used and byte 3 is ignored;
  // with 1 they are bytes 1, 2 and 3 and byte 0 is ignored. Mean and deviation follow that byte
  // order, so mean[0] belongs to the first colour byte.
  if (!RegionFills(frame, 3, own)) return kInputSizeDiffers;
  const PixelChannels channels = {
      .byteOf = {kFirstColourByte, kFirstColourByte + 1, kFirstColourByte + 2},
      .mean = {mean[0], mean[1], mean[2]},
      .deviation = {deviation[0], deviation[1], deviation[2]}};
  const int32_t width = frame.roiWidth;
  auto* dst = static_cast<float*>(own.data);
  const PixelConverters& convert = *GetPixelConverters();
  // Interleaved output has rows of 3 * width floats. Split output has three planes that lie count
  // / 3 floats apart: a 4 by 2 region has a count of 24, so its planes start at 0, 8 and 16.
  if (kInterleaved) {
    convert.InterleavePixels(dst, int64_t{3} * width, RegionRow(frame, 0), frame.strides[0], width,
                             frame.roiHeight, channels);
  } else {
    convert.SplitPixels(dst, width, own.count / 3, RegionRow(frame, 0), frame.strides[0], width,
                        frame.roiHeight, channels);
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
                       const Channels& deviation, std::optional<FrameSize> size) {
  if (!frame.planes[0]) return kFrameHasNoPlane;
  // Comes before the format check, so a byte input answers with this code for every format but
  // grey, even an unknown one.
  if (own.type == TensorType::U8 && frame.pixelFormat != PIXEL_GRAY8) return kByteInputNeedsGray;
  const int32_t pixelBytes = PixelBytes(frame.pixelFormat);
  if (pixelBytes == 0) return kUnsupportedPixelFormat;
  // Has to precede the size checks and the conversions, since RegionFills relies on sides that are
  // not negative.
  if (const ErrorCode result = CheckFrameRecord(frame, {.pixelBytes = pixelBytes})) return result;
  // The element count alone cannot tell shapes apart: 2 by 8 and 4 by 4 both give 16 grey values.
  // Without a known size, only the count is compared.
  if (size && (frame.roiWidth != size->width || frame.roiHeight != size->height)) {
    return kRegionNotTheInputsSize;
  }

  if (own.type == TensorType::U8) return CopyGray(frame, own);
  switch (frame.pixelFormat) {
    case PIXEL_GRAY8:
      return ConvertGray(frame, own);
    case PIXEL_BGRA:
      return ConvertColour<0, false>(frame, own, mean, deviation);
    case PIXEL_ARGB_HWC:
      return ConvertColour<1, true>(frame, own, mean, deviation);
    // Only PIXEL_ARGB and PIXEL_ARGB_ALT get here, as PixelBytes has already turned the unlisted
    // formats away.
    default:
      return ConvertColour<1, false>(frame, own, mean, deviation);
  }
}

ErrorCode CopyFloats(const TensorDesc& given, const TensorDesc& own) {
  if (given.count != own.count) return kInputSizeDiffers;
  // Counts are in elements, so the byte length below is right only for four-byte elements: 100 of
  // them make 400 bytes. The values are copied as they are, without normalisation.
  if (ElementSize(own.type) != sizeof(float)) return kUnsupportedInputType;
  BoundedCopy(own.data, given.data, own.count * sizeof(float));
  return kSuccess;
}

}  // namespace

ErrorCode ConvertInput(const TensorDesc& given, const TensorDesc& own, const Channels& mean,
                       const Channels& deviation, std::optional<FrameSize> size) {
  if (!given.data) return kInputHasNoData;
  if (given.type == TensorType::F32) return CopyFloats(given, own);
  if (given.type != TensorType::IMAGE) return kUnsupportedInputType;
  // The IMAGE type is what vouches for this cast: data then points to a VideoFrame and not to
  // pixels, and the tensor's count is not read.
  return ConvertFrame(*static_cast<const VideoFrame*>(given.data), own, mean, deviation, size);
}

}  // namespace ns_qim
