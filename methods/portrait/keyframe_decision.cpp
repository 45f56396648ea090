#include "methods/portrait/keyframe_decision.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/pixel_conversion.h"

namespace ns_qim {
namespace {

constexpr uint8_t motionThreshold = 10;  // The least change of luma that counts as motion.
constexpr float minMaskArea = 400;
constexpr float largeMotionMaskArea = 5000;
constexpr float largeMotionArea = 2000;
constexpr float overlapRatio = 0.02f;
constexpr float insideRatio = 0.9f;
constexpr float areaChangeRatio = 0.02f;

// Each pixel is read as one word, which lets the compiler vectorise the rows.
template <typename LumaOf>
void MapPixels(const VideoFrame& frame, uint8_t* __restrict out, LumaOf lumaOf) {
  const size_t width = frame.width;
  for (int32_t y = 0; y < frame.height; ++y, out += width) {
    const uint8_t* __restrict row = frame.planes[0] + y * frame.strides[0];
    for (size_t x = 0; x < width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, row + 4 * x, sizeof pixel);
      out[x] = static_cast<uint8_t>(lumaOf(pixel));
    }
  }
}

int32_t ByteOf(uint32_t pixel, int index) {
  return static_cast<int32_t>((pixel >> (8 * index)) & 0xFF);
}

// The single-precision sum of the bytes byteAt(0), byteAt(1), ... in that order. Up to 2^24 no such
// addition rounds, so that stretch is summed as integers, in whatever order is fastest.
template <typename ByteAt>
float SumInOrder(size_t count, ByteAt byteAt) {
  constexpr size_t kBlock = 256;  // So that a block's sum fits in 16 bits.
  constexpr uint32_t kExactUpTo = 1 << 24;
  uint32_t exact = 0;
  size_t i = 0;
  for (; i + kBlock <= count && exact + kBlock * 255 <= kExactUpTo; i += kBlock) {
    uint16_t block = 0;
    for (size_t j = 0; j < kBlock; ++j) block += byteAt(i + j);
    exact += block;
  }
  auto sum = static_cast<float>(exact);
  for (; i < count; ++i) sum += static_cast<float>(byteAt(i));
  return sum;
}

}  // namespace

void ComputeLuma(const VideoFrame& frame, std::span<uint8_t> out) {
  if (frame.pixelFormat != PIXEL_ARGB) {
    MapPixels(frame, out.data(), [](uint32_t pixel) { return ByteOf(pixel, 1); });
    return;
  }
  GetPixelConverters()->PixelLuma(out.data(), frame.width, frame.planes[0], frame.strides[0],
                                  frame.width, frame.height);
}

void CleanMotionMask(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t height,
                     int32_t width) {
  const ptrdiff_t stride = width;
  std::fill_n(out, stride * height, 0);
  const auto column = [&](ptrdiff_t i) { return in[i - stride] & in[i] & in[i + stride]; };
  for (ptrdiff_t y = 1; y < height - 1; ++y) {
    for (ptrdiff_t i = y * stride + 1; i < (y + 1) * stride - 1; ++i) {
      out[i] = column(i - 1) & column(i) & column(i + 1);
    }
  }
}

bool ExceedsKeyframeLimits(const MotionAreas& areas, float areaScale) {
  const auto [moving, movingOnPerson, keyframeMask, currentMask] = areas;
  if (minMaskArea * areaScale > keyframeMask) return true;  // There is hardly a mask to carry on.

  if (movingOnPerson > overlapRatio * keyframeMask) {
    if (insideRatio * moving > movingOnPerson) return true;  // The person moves out of the mask.
    if (std::abs(currentMask - keyframeMask) > areaChangeRatio * keyframeMask) return true;
  }
  if (moving > largeMotionArea * areaScale) {
    return areaScale * largeMotionMaskArea > keyframeMask || movingOnPerson > moving * insideRatio;
  }
  return false;
}

KeyframeDecision::KeyframeDecision(size_t pixels, float areaScale)
    : areaScale(areaScale),
      storedLuma(pixels),
      currentLuma(pixels),
      motionPlane(pixels),
      cleanMotionPlane(pixels) {}

MotionAreas KeyframeDecision::Measure(const VideoFrame& frame, const uint8_t* keyframeMask,
                                      const uint8_t* currentMask) {
  return Measure(frame, keyframeMask, MaskArea(currentMask));
}

MotionAreas KeyframeDecision::Measure(const VideoFrame& frame, const uint8_t* keyframeMask,
                                      float currentMaskArea) {
  ComputeLuma(frame, currentLuma);
  std::transform(currentLuma.begin(), currentLuma.end(), storedLuma.begin(), motionPlane.begin(),
                 [](uint8_t now, uint8_t then) {
                   const uint8_t change = std::max(now, then) - std::min(now, then);
                   return change >= motionThreshold;
                 });
  CleanMotionMask(motionPlane.data(), cleanMotionPlane.data(), frame.height, frame.width);

  const size_t count = cleanMotionPlane.size();
  const uint8_t* moved = cleanMotionPlane.data();
  return {
      SumInOrder(count, [=](size_t i) { return moved[i]; }),
      SumInOrder(count, [=](size_t i) { return moved[i] * keyframeMask[i]; }) / 255,
      MaskArea(keyframeMask),
      currentMaskArea,
  };
}

float KeyframeDecision::MaskArea(const uint8_t* mask) const {
  return SumInOrder(cleanMotionPlane.size(), [=](size_t i) { return mask[i]; }) / 255;
}

bool KeyframeDecision::NeedsKeyframe(const VideoFrame& frame, const uint8_t* keyframeMask,
                                     const uint8_t* currentMask) {
  return ExceedsKeyframeLimits(Measure(frame, keyframeMask, currentMask), areaScale);
}

bool KeyframeDecision::NeedsKeyframe(const VideoFrame& frame, const uint8_t* keyframeMask,
                                     float currentMaskArea) {
  return ExceedsKeyframeLimits(Measure(frame, keyframeMask, currentMaskArea), areaScale);
}

}  // namespace ns_qim
