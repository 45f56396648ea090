#pragma once

#include <mutex>
#include <thread>

#include "api/method_registry.h"
#include "platform/process_phase.h"
#include "qimFramework.h"

namespace ns_qim {

// What a call answers that the process refuses.
inline ErrorCode RefusalOf(const ProcessCall& call) {
  return call.Phase() == ProcessPhase::FORKED ? kForkedProcess : kProcessExiting;
}

// The host's interface object. No exception leaves any of its operations.
class qimWrapper final : public qimInterface {
 public:
  ~qimWrapper() override;

  ErrorCode CreateMethod(int32_t methodId, MethodFlags flags) override;
  ErrorCode RunMethod(int32_t methodId) override;
  ErrorCode DestroyMethod(int32_t methodId) override;
  ErrorCode SetMethodIO(int32_t methodId, const DataItem* items, uint32_t count) override;
  ErrorCode DestroyAllMethods() override;

  // Leaves the object, and its methods, to the end of the process: they may still be in use, and
  // what they would use to destroy themselves may be gone. They stay reachable, for leak checkers.
  void Abandon();

 private:
  void StartWorker() noexcept;

  MethodRegistry registry;
  std::thread worker;  // Kept for the interface's sake: it ends at once.
  std::once_flag workerOnce;
  qimWrapper* nextAbandoned = nullptr;
};

}  // namespace ns_qim
