#include "methods/hand_detection.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNotBound = Code(0xFFEDFFBF);
constexpr ErrorCode kTooManyItems = Code(0xFFCCFFBA);

}  // namespace

ErrorCode HandDetection::Init(MethodFlags methodFlags) {
  return LoadModel(methodFlags, HAND_DETECTION_MODEL, /*sync=*/false);
}

ErrorCode HandDetection::Run() {
  if (!frame || !scores.data) return kNotBound;
  const NamedOutput required{"scores", &scores};
  return RunOnFrameOrZero("inputs", frame, required,
                          {{"bboxes", &bboxes}, required, {"objectness", &objectness}});
}

ErrorCode HandDetection::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, {&frame, &scores, &bboxes, &objectness}, kTooManyItems);
}

}  // namespace ns_qim
