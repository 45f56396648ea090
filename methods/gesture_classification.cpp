#include "methods/gesture_classification.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoHolder = Code(0xFFE0FFBF);
constexpr ErrorCode kNotBound = Code(0xFFD5FFBF);
constexpr ErrorCode kTooManyItems = Code(0xFFBBFFBA);

}  // namespace

ErrorCode GestureClassification::Init(MethodFlags methodFlags) {
  flags = methodFlags;
  netWrapper = zoo->CreateNetWrapper(flags, GESTURE_CLASSIFICATION_MODEL);
  return StartLoad([this] { return LoadNetwork(); });
}

ErrorCode GestureClassification::LoadNetwork() {
  if (!netWrapper) return kNoHolder;
  netWrapper->SetMeanStd(mean, std);
  return netWrapper->Init();
}

ErrorCode GestureClassification::Run() {
  if (!frame || !output.data) return kNotBound;
  const NamedOutput required{"output", &output};
  return RunOnFrameOrZero("input", frame, required, {required});
}

ErrorCode GestureClassification::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, {&frame, &output}, kTooManyItems);
}

}  // namespace ns_qim
