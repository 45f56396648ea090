#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qimFramework.h"

namespace ns_qim {

// Studio-range BT.601 luma for PIXEL_ARGB; byte 1 of each pixel for the other four-byte formats.
void ComputeLuma(const VideoFrame& frame, std::span<uint8_t> out);

// A 3 x 3 erosion of marks that are 0 or 1; the outermost pixels become 0.
void CleanMotionMask(const uint8_t* in, uint8_t* out, int32_t height, int32_t width);

// Areas in pixels, where a mask value of 255 counts as one pixel.
struct MotionAreas {
  float moving;
  float movingOnPerson;
  float keyframeMask;
  float currentMask;
};

bool ExceedsKeyframeLimits(const MotionAreas& areas, float areaScale);

// Decides whether a frame has moved so far from the last keyframe that it has to become the next.
class KeyframeDecision {
 public:
  KeyframeDecision() = default;
  KeyframeDecision(size_t pixels, float areaScale);

  bool NeedsKeyframe(const VideoFrame& frame, const uint8_t* keyframeMask,
                     const uint8_t* currentMask);
  // The same, with the current mask's area as MaskArea gave it.
  bool NeedsKeyframe(const VideoFrame& frame, const uint8_t* keyframeMask, float currentMaskArea);
  MotionAreas Measure(const VideoFrame& frame, const uint8_t* keyframeMask,
                      const uint8_t* currentMask);
  MotionAreas Measure(const VideoFrame& frame, const uint8_t* keyframeMask, float currentMaskArea);

  // A mask of as many pixels as the frames, in pixels, as Measure counts it.
  float MaskArea(const uint8_t* mask) const;

  // Each makes a frame the reference: the given one, or at no cost the one just measured.
  void StoreLuma(const VideoFrame& keyframe) { ComputeLuma(keyframe, storedLuma); }
  void StoreMeasuredLuma() { storedLuma.swap(currentLuma); }

 private:
  float areaScale = 1;
  std::vector<uint8_t> storedLuma;
  std::vector<uint8_t> currentLuma;
  std::vector<uint8_t> motionPlane;
  std::vector<uint8_t> cleanMotionPlane;
};

}  // namespace ns_qim
