#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "methods/qim_method.h"

namespace ns_qim {

struct RegisteredMethod {
  std::unique_ptr<qimMethod> method;
  // What a run answers in the method's place while another thread is still inside its Init, or
  // after Init threw and left it half built; 0 otherwise.
  std::atomic<ErrorCode> runRefusal{kStillLoading};
};

// One method per id. The lock covers the table and the destruction of methods, but neither their
// Init nor their runs.
class MethodRegistry {
 public:
  ~MethodRegistry() { DestroyAll(); }

  // Null for an id without a class. The result is that of a new method's Init, which stays
  // registered even if it failed, or 0 for a method that was there already.
  RegisteredMethod* Create(int32_t methodId, MethodFlags flags, ErrorCode& result);
  RegisteredMethod* Find(int32_t methodId);
  ErrorCode Destroy(int32_t methodId);
  void DestroyAll();

 private:
  std::map<int32_t, RegisteredMethod> methods;
  std::mutex mutex;
};

}  // namespace ns_qim
