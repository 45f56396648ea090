/*
 * Implements the host's interface on top of the method registry. Each operation first holds a
 * ProcessCall and answers a refusal if it fails, then works inside Guarded with a code of its own
 * for exceptions. The methods do the real work, and the wrapper adds the checks on flags, unknown
 * ids and unfinished loads.
 */
#include "api/qim_wrapper.h"

#include <atomic>

#include "base/code_texts.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/names.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoBackendFlag = Code(0xFFA0FFBA);
constexpr ErrorCode kNoSuchMethod = Code(0xFF98FFBA);
constexpr ErrorCode kRunOfUnknownMethod = Code(0xFF8DFFBA);
constexpr ErrorCode kBindOfUnknownMethod = Code(0xFF75FFBA);
constexpr ErrorCode kCreateThrew = Code(0xDFFEFFF6);
constexpr ErrorCode kRunThrew = Code(0xDFFDFFF6);
constexpr ErrorCode kDestroyThrew = Code(0xDFFCFFF6);
constexpr ErrorCode kBindThrew = Code(0xDFFBFFF6);

constexpr MethodFlags kQualityByte = 0x00FF0000;

void WorkerMain(qimWrapper* /*wrapper*/) {}

std::atomic<qimWrapper*> abandoned{nullptr};

}  // namespace

qimWrapper::~qimWrapper() {
  // Destroying a thread that is still joinable ends the process. It is not joinable when no thread
  // was ever started.
  if (worker.joinable()) worker.join();
}

void qimWrapper::StartWorker() noexcept {
  try {
    worker = std::thread(WorkerMain, this);
  } catch (...) {
    // Nothing depends on the worker.
  }
}

void qimWrapper::Abandon() {
  nextAbandoned = abandoned.load();
  // A failed exchange writes the current head into nextAbandoned, so the next try already links to
  // it and the loop needs no body.
  while (!abandoned.compare_exchange_weak(nextAbandoned, this)) {
  }
}

ErrorCode qimWrapper::CreateMethod(int32_t methodId, MethodFlags flags) {
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kCreateThrew, [&] {
    // StartWorker swallows its exceptions, so a failed start also counts as done and is not tried
    // again.
    std::call_once(workerOnce, [this] { StartWorker(); });
    // Quality bits alone choose no backend: 0x00020000 leaves 0 here and is refused, while
    // 0x00020001 leaves 1 and passes.
    if ((flags & ~kQualityByte) == 0) return kNoBackendFlag;
    ErrorCode result = kSuccess;
    return registry.Create(methodId, flags, result) ? result : kNoSuchMethod;
  });
}

ErrorCode qimWrapper::RunMethod(int32_t methodId) {
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kRunThrew, [&] {
    const RegisteredMethod* entry = registry.Find(methodId);
    if (!entry) return kRunOfUnknownMethod;
    // One read of the atomic serves both the test and the answer, even if Init ends in between.
    if (const ErrorCode refusal = entry->runRefusal) return refusal;
    return entry->method->Run();
  });
}

ErrorCode qimWrapper::DestroyMethod(int32_t methodId) {
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kDestroyThrew, [&] { return registry.Destroy(methodId); });
}

ErrorCode qimWrapper::SetMethodIO(int32_t methodId, const DataItem* items, uint32_t count) {
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kBindThrew, [&] {
    const RegisteredMethod* entry = registry.Find(methodId);
    if (!entry) return kBindOfUnknownMethod;
    const ErrorCode result = entry->method->SetData(items, static_cast<int32_t>(count));
    if (result != kSuccess) {
      LogMessage("Method=%d(%s)&SetMethodIO=ERROR;%s;%s", methodId, MethodIdName(methodId),
                 CodeWithText(result).c_str(), entry->method->BindingProblem().c_str());
    }
    return result;
  });
}

ErrorCode qimWrapper::DestroyAllMethods() {
  const ProcessCall call;
  if (!call) return RefusalOf(call);
  return Guarded(kDestroyThrew, [&] {
    registry.DestroyAll();
    return kSuccess;
  });
}

}  // namespace ns_qim
