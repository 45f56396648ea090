#pragma once

#include <mutex>
#include <thread>

#include "core/method_registry.h"
#include "qimFramework.h"

namespace ns_qim {

// The host's interface object. No exception leaves any of its operations.
class qimWrapper final : public qimInterface {
 public:
  ~qimWrapper() override;

  ErrorCode CreateMethod(int32_t methodId, MethodFlags flags) override;
  ErrorCode RunMethod(int32_t methodId) override;
  ErrorCode DestroyMethod(int32_t methodId) override;
  ErrorCode SetMethodIO(int32_t methodId, const DataItem* items, uint32_t count) override;
  ErrorCode DestroyAllMethods() override;

 private:
  void StartWorker() noexcept;

  MethodRegistry registry;
  std::thread worker;  // Kept for the interface's sake: it ends at once.
  std::once_flag workerOnce;
};

}  // namespace ns_qim
