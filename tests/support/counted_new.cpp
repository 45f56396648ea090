/*
 * Replaces the global operator new to number each allocation and refuse a chosen run of them. The
 * counters are atomic because all threads share them. A test arms the failures, runs its code and
 * then disarms them.
 */
#include "tests/support/counted_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ns_qim::test {
namespace {

std::atomic<int64_t> allocations{0};
std::atomic<int64_t> firstToFail{INT64_MAX};
std::atomic<int64_t> failures{0};

void* Allocate(size_t size) {
  const int64_t number = allocations++;
  const int64_t first = firstToFail;
  // With 10 allocations made, granting 2 and refusing 1 sets first to 12: number 12 fails and 13
  // succeeds.
  const bool refused = number >= first && number - first < failures;
  return refused ? nullptr : std::malloc(size);
}

}  // namespace

int64_t Allocations() { return allocations; }

void FailAllocations(int64_t granted, int64_t refused) {
  // Set before the threshold, so no thread meets the new threshold with an old count.
  failures = refused;
  firstToFail = allocations + granted;
}

bool StopFailingAllocations() { return allocations > firstToFail.exchange(INT64_MAX); }

}  // namespace ns_qim::test

void* operator new(size_t size) {
  void* block = ns_qim::test::Allocate(size);
  return block ? block : throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return ns_qim::test::Allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t /*size*/) noexcept { std::free(block); }

// These libraries lose a half-built message or kernel when an allocation fails.
extern "C" [[gnu::visibility("default")]] const char* __lsan_default_suppressions() {
  return "leak:protobuf\nleak:libonnx_proto\nleak:libdnnl\n";
}
