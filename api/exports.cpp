/*
 * Exports the entry points through which a host creates and destroys the interface object and
 * reaches a few side features. Creation and destruction each hold a ProcessCall until they return
 * and take their normal path only when it tests true. QimSpecialFeature picks by selector, and an
 * unknown one does nothing and still answers kSuccess.
 */
#include <atomic>

#include "api/qim_wrapper.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/version.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoPlaceForInterface = Code(0xFFEEFFBF);
constexpr ErrorCode kCreateInterfaceThrew = Code(0xDFFFFFF6);

// Kept for the interface's sake: the library reads none of the three.
std::atomic<void*> hostPointer;
std::atomic<int32_t> hostValue;
uint64_t specialFeatureSlot;

void SetHostPointer(int32_t value, void* pointer) {
  hostValue = value;
  hostPointer = pointer;
}

void* GetSpecialFeatureSlot() { return &specialFeatureSlot; }

}  // namespace
}  // namespace ns_qim

using namespace ns_qim;

ErrorCode CreateQimInterface(qimInterface** out) {
  if (!out) return kNoPlaceForInterface;
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kCreateInterfaceThrew, [out] {
    *out = new qimWrapper;
    return kSuccess;
  });
}

ErrorCode DestroyQimInterface(qimInterface* object) {
  const ProcessCall call;
  // A refused call must not run the destructor, which would join the worker and release the
  // methods. A null object takes the other branch, where delete ignores it.
  if (!call && object) {
    static_cast<qimWrapper*>(object)->Abandon();
  } else {
    delete object;
  }
  return kSuccess;
}

ErrorCode QimSpecialFeature(int32_t selector, void* arg1, void* arg2) {
  switch (selector) {
    case QIM_FEATURE_SetHostPointer:
      SetHostPointer(-1, arg1);
      break;
    case QIM_FEATURE_SetLogCallback:
      SetLogCallback(reinterpret_cast<LogCallback>(arg1));
      break;
    case QIM_FEATURE_GetVersion:
      SafeFormat(static_cast<char*>(arg1), kVersionBufferSize, "%s", LibraryVersion());
      break;
    case QIM_FEATURE_GetSlot:
      if (arg2) *static_cast<void**>(arg2) = GetSpecialFeatureSlot();
      break;
    default:
      break;
  }
  return kSuccess;
}
