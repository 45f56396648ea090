#include "methods/face_landmark.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoHolder = Code(0xFFD4FFBF);
constexpr ErrorCode kNotBound = Code(0xFFC6FFBF);
constexpr ErrorCode kTooManyItems = Code(0xFF6DFFBA);

}  // namespace

ErrorCode FaceLandmark::Init(MethodFlags methodFlags) {
  flags = methodFlags;
  netWrapper = zoo->CreateNetWrapper(flags, FACE_LANDMARK_MODEL);
  return LoadNetwork();
}

ErrorCode FaceLandmark::LoadNetwork() {
  if (!netWrapper) return kNoHolder;
  netWrapper->SetMeanStd(mean, std);
  return netWrapper->Init();
}

ErrorCode FaceLandmark::Run() {
  if (!frame || !landmark.data) return kNotBound;
  const NamedOutput required{"landmark", &landmark};
  return RunOnFrame(
      "input_1", frame, required,
      {required, {"conf", &conf}, {"embedding", &embedding}, {"pose", &pose}, {"vis", &vis}});
}

ErrorCode FaceLandmark::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, {&frame, &landmark, &conf, &embedding, &pose, &vis},
                   kTooManyItems);
}

}  // namespace ns_qim
