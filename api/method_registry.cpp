/*
 * Keeps the table of live methods and takes each from creation to release. Create builds and
 * initialises a method outside the lock and holds it only to look up and insert, so a slow Init
 * does not block other ids.
 */
#include "api/method_registry.h"

#include <utility>

#include "api/method_factory.h"
#include "base/guarded.h"
#include "base/log.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoMethodClass = Code(0xFF6FFFDE);
constexpr ErrorCode kInitThrew = Code(0xDFFAFFF6);

}  // namespace

RegisteredMethod* MethodRegistry::Create(int32_t methodId, MethodFlags flags, ErrorCode& result) {
  result = kSuccess;
  if (RegisteredMethod* existing = Find(methodId)) return existing;

  LogMessage("HnxMethodName=%d(%s)&HnxMethodFlag=%d(%s)", methodId, MethodIdName(methodId),
             static_cast<int32_t>(flags), BackendFlagNames(flags).c_str());
  std::unique_ptr<qimMethod> method = MethodFactory(methodId);
  if (!method) {
    result = kNoMethodClass;
    return nullptr;
  }

  std::unique_lock lock(mutex);
  // Two threads can both get here with one id, since the factory ran unlocked. The slower one's
  // object is freed on return without an Init.
  const auto [position, isNew] = methods.try_emplace(methodId);
  RegisteredMethod& entry = position->second;
  if (!isNew) return &entry;  // Another thread was faster; its object stands.
  entry.method = std::move(method);
  lock.unlock();

  result = Guarded(kInitThrew, [&] { return entry.method->Init(flags); });
  // Until this store a run is refused with kStillLoading.
  entry.runRefusal = result == kInitThrew ? kLoadFailed : kSuccess;
  return &entry;
}

RegisteredMethod* MethodRegistry::Find(int32_t methodId) {
  const std::lock_guard lock(mutex);
  const auto position = methods.find(methodId);
  return position == methods.end() ? nullptr : &position->second;
}

ErrorCode MethodRegistry::Destroy(int32_t methodId) {
  const std::lock_guard lock(mutex);
  // The entry leaves the table before Release is called, and the method is deleted at the return,
  // still under the lock.
  const auto removed = methods.extract(methodId);
  return removed ? removed.mapped().method->Release() : kSuccess;
}

void MethodRegistry::DestroyAll() {
  const std::lock_guard lock(mutex);
  while (!methods.empty()) methods.extract(methods.begin()).mapped().method->Release();
}

}  // namespace ns_qim
