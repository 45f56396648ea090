/*
 * Turns a method id into a new object by asking its sources in turn: the rows of FrameMethod, on
 * 64-bit ARM those of RecordMethod, and last kClasses. The first source that knows the id wins, so
 * a row hides a class entry with the same id.
 */
#include "api/method_factory.h"

#include <algorithm>

#include "methods/frame_method.h"
#include "methods/lipsync.h"
#include "methods/portrait/portrait_segmentation.h"

#if defined(__aarch64__)
#include "methods/record_method.h"
#include "methods/super_resolution.h"
#endif

namespace ns_qim {
namespace {

template <typename Method>
std::unique_ptr<qimMethod> Make() {
  return std::make_unique<Method>();
}

struct MethodClass {
  int32_t methodId;
  std::unique_ptr<qimMethod> (*make)();
};

// The methods that are classes of their own. The others are rows of FrameMethod or RecordMethod.
constexpr MethodClass kClasses[] = {
    {QIM_METHOD_BackgroundReplacement, Make<PortraitSegmentation>},
    {QIM_METHOD_LipSync, Make<Lipsync>},
#if defined(__aarch64__)
    {QIM_METHOD_SuperResolution, Make<SuperResolution>},
#endif
};

}  // namespace

std::unique_ptr<qimMethod> MethodFactory(int32_t methodId) {
  if (const FrameMethodRow* row = FindFrameMethodRow(methodId)) {
    return std::make_unique<FrameMethod>(*row);
  }
#if defined(__aarch64__)
  if (const RecordMethodRow* row = FindRecordMethodRow(methodId)) {
    return std::make_unique<RecordMethod>(*row);
  }
#endif
  // A miss gives the end of the array, which has no entry behind it, so it is tested before make
  // is called.
  const auto* entry = std::ranges::find(kClasses, methodId, &MethodClass::methodId);
  return entry == std::end(kClasses) ? nullptr : entry->make();
}

}  // namespace ns_qim
