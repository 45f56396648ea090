// Whether a frame's record can describe memory that the host gave. Every reader of a frame asks
// once per run, before it touches a pixel; the record is the host's and may change between runs.
#pragma once

#include <cstdint>

#include "base/error_code.h"

namespace ns_qim {

// How a reader lays the region over the planes.
struct FrameLayout {
  int32_t pixelBytes;  // In each plane.
  int32_t planes = 1;
  // Whether the region starts at roiX bytes and roiY rows, or, as for the COREML backend, at the
  // first byte of each plane.
  bool appliesOrigin = true;
  // Whether only the low 32 bits of each stride count.
  bool shortStrides = false;
};

// 0 when every plane that the layout names is there, the origin is not negative, the region lies
// in width x height (each as far as it is not 0, which stands for the region's own extent) and a
// row of the region fits in the stride of every plane.
ErrorCode CheckFrameRecord(const VideoFrame& frame, const FrameLayout& layout);

}  // namespace ns_qim
