// Face landmarks, gestures, hand boxes and hand joints: each is one network on one frame.
#include <algorithm>

#include "methods/frame_method.h"

namespace ns_qim {
namespace {

constexpr FrameOutput kFaceLandmarkOutputs[] = {
    {"landmark", 1}, {"conf", 2}, {"embedding", 3}, {"pose", 4}, {"vis", 5}};
constexpr FrameOutput kGestureOutputs[] = {{"output", 1}};
constexpr FrameOutput kHandDetectionOutputs[] = {{"bboxes", 2}, {"scores", 1}, {"objectness", 3}};
constexpr FrameOutput kHandLandmarkOutputs[] = {{"coords", 1}, {"score", 2}};

constexpr FrameMethodRow kRows[] = {
    {QIM_METHOD_FaceLandmark, FACE_LANDMARK_MODEL, Load::INLINE,
     Normalisation{{103.53f, 116.28f, 123.675f}, {57.63f, 57.63f, 57.63f}}, "input_1",
     kFaceLandmarkOutputs, false, Code(0xFFD4FFBF), Code(0xFFC6FFBF), Code(0xFF6DFFBA)},
    {QIM_METHOD_GestureClassification, GESTURE_CLASSIFICATION_MODEL, Load::ON_THREAD,
     Normalisation{{0, 0, 0}, {255, 255, 255}}, "input", kGestureOutputs, true, Code(0xFFE0FFBF),
     Code(0xFFD5FFBF), Code(0xFFBBFFBA)},
    {QIM_METHOD_HandDetection, HAND_DETECTION_MODEL, Load::ON_THREAD, std::nullopt, "inputs",
     kHandDetectionOutputs, true, kNoHolderMade, Code(0xFFEDFFBF), Code(0xFFCCFFBA)},
    {QIM_METHOD_HandLandmark, HAND_LANDMARK_MODEL, Load::ON_THREAD,
     Normalisation{{128, 128, 128}, {256, 256, 256}}, "inputs", kHandLandmarkOutputs, true,
     kNoHolderMade, Code(0xFFEBFFBF), Code(0xFFCEFFBA)},
};

// The records are found by position, so the outputs name positions 1 to their count, each once.
constexpr bool EachPositionOnce(const FrameMethodRow& row) {
  for (int32_t position = 1; position <= std::ssize(row.outputs); ++position) {
    if (std::ranges::count(row.outputs, position, &FrameOutput::position) != 1) return false;
  }
  return true;
}
static_assert(std::ranges::all_of(kRows, EachPositionOnce));

}  // namespace

const FrameMethodRow* FindFrameMethodRow(int32_t methodId) {
  const auto* row = std::ranges::find(kRows, methodId, &FrameMethodRow::methodId);
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace ns_qim
