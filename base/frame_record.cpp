/*
 * Checks a host's frame record against the layout in which a reader will walk it, without reading
 * a pixel. Pointers come first, then origin, size, extent and strides, and the first broken rule
 * decides the code.
 */
#include "base/frame_record.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kFrameLacksAPlane = Code(0xFEBAFFBF);
constexpr ErrorCode kRegionOriginNegative = Code(0xFEC4FFBA);
constexpr ErrorCode kRegionSizeNegative = Code(0xFEC2FFBA);
constexpr ErrorCode kRegionPastTheWidth = Code(0xFEC0FFBA);
constexpr ErrorCode kRegionPastTheHeight = Code(0xFEBEFFBA);
constexpr ErrorCode kStrideShorterThanARow = Code(0xFEBCFFBA);

}  // namespace

ErrorCode CheckFrameRecord(const VideoFrame& frame, const FrameLayout& layout) {
  for (int32_t plane = 0; plane < layout.planes; ++plane) {
    if (!frame.planes[plane]) return kFrameLacksAPlane;
  }
  // In 64 bits, where none of these sums can overflow.
  const int64_t left = layout.appliesOrigin ? frame.roiX : 0;
  const int64_t top = layout.appliesOrigin ? frame.roiY : 0;
  if (left < 0 || top < 0) return kRegionOriginNegative;
  if (frame.roiWidth < 0 || frame.roiHeight < 0) return kRegionSizeNegative;

  const int64_t rowBytes = int64_t{frame.roiWidth} * layout.pixelBytes;
  // The origin counts bytes but the width counts pixels. With 4-byte pixels, width 100 and
  // roiWidth 90, a roiX of 40 gives 40 + 360 = 400 and fits, while 41 is refused.
  if (frame.width != 0 && left + rowBytes > int64_t{frame.width} * layout.pixelBytes) {
    return kRegionPastTheWidth;
  }
  if (frame.height != 0 && top + frame.roiHeight > frame.height) return kRegionPastTheHeight;
  for (int32_t plane = 0; plane < layout.planes; ++plane) {
    // The cut keeps the sign: 0x80000000 turns negative and fails the test below.
    const int64_t stride =
        layout.shortStrides ? static_cast<int32_t>(frame.strides[plane]) : frame.strides[plane];
    if (stride < rowBytes) return kStrideShorterThanARow;
  }
  return kSuccess;
}

}  // namespace ns_qim
