// Face landmarks, gestures, hand boxes and hand joints: each is one network on one frame.
#include <algorithm>

#include "methods/frame_method.h"

namespace ns_qim {
namespace {

constexpr FrameOutput kFaceLandmarkOutputs[] = {
    {"landmark", 1}, {"conf", 2}, {"embedding", 3}, {"pose", 4}, {"vis", 5}};
constexpr FrameOutput kGestureOutputs[] = {{"output", 1}};
// The boxes are copied before the scores, which are bound first.
constexpr FrameOutput kHandDetectionOutputs[] = {{"bboxes", 2}, {"scores", 1}, {"objectness", 3}};
constexpr FrameOutput kHandLandmarkOutputs[] = {{"coords", 1}, {"score", 2}};

constexpr FrameMethodRow kRows[] = {
    {
        .methodId = QIM_METHOD_FaceLandmark,
        .model = FACE_LANDMARK_MODEL,
        .loading = Loading::INLINE,
        .normalisation = Normalisation{{103.53f, 116.28f, 123.675f}, {57.63f, 57.63f, 57.63f}},
        .input = "input_1",
        .outputs = kFaceLandmarkOutputs,
        .zerosWhileLoading = false,
        .noHolder = Code(0xFFD4FFBF),
        .notBound = Code(0xFFC6FFBF),
        .tooManyItems = Code(0xFF6DFFBA),
    },
    {
        .methodId = QIM_METHOD_GestureClassification,
        .model = GESTURE_CLASSIFICATION_MODEL,
        .loading = Loading::ON_THREAD,
        .normalisation = Normalisation{{0, 0, 0}, {255, 255, 255}},
        .input = "input",
        .outputs = kGestureOutputs,
        .zerosWhileLoading = true,
        .noHolder = Code(0xFFE0FFBF),
        .notBound = Code(0xFFD5FFBF),
        .tooManyItems = Code(0xFFBBFFBA),
    },
    {
        .methodId = QIM_METHOD_HandDetection,
        .model = HAND_DETECTION_MODEL,
        .loading = Loading::ON_THREAD,
        .normalisation = std::nullopt,
        .input = "inputs",
        .outputs = kHandDetectionOutputs,
        .zerosWhileLoading = true,
        .noHolder = kNoHolderMade,
        .notBound = Code(0xFFEDFFBF),
        .tooManyItems = Code(0xFFCCFFBA),
    },
    {
        .methodId = QIM_METHOD_HandLandmark,
        .model = HAND_LANDMARK_MODEL,
        .loading = Loading::ON_THREAD,
        .normalisation = Normalisation{{128, 128, 128}, {256, 256, 256}},
        .input = "inputs",
        .outputs = kHandLandmarkOutputs,
        .zerosWhileLoading = true,
        .noHolder = kNoHolderMade,
        .notBound = Code(0xFFEBFFBF),
        .tooManyItems = Code(0xFFCEFFBA),
    },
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
