#include "methods/hand_landmark.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNotBound = Code(0xFFEBFFBF);
constexpr ErrorCode kTooManyItems = Code(0xFFCEFFBA);

}  // namespace

ErrorCode HandLandmark::Init(MethodFlags methodFlags) {
  if (const ErrorCode result = LoadModel(methodFlags, HAND_LANDMARK_MODEL, /*sync=*/false)) {
    return result;
  }
  netWrapper->SetMeanStd(mean, std);  // Safe beside the load, which does not read them.
  return kSuccess;
}

ErrorCode HandLandmark::Run() {
  if (!frame || !coords.data) return kNotBound;
  const NamedOutput required{"coords", &coords};
  return RunOnFrameOrZero("inputs", frame, required, {required, {"score", &score}});
}

ErrorCode HandLandmark::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, {&frame, &coords, &score}, kTooManyItems);
}

}  // namespace ns_qim
