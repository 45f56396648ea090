#include "runtime/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ns_qim::runtime {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
// Below this, a block's few faults cost less than the call that would spare them.
constexpr size_t kFewestReadiedBytes = size_t{64} << 10;

// Calls `advise` on the whole `unit`s inside the block, if there are any.
template <class Advise>
void Inside(void* block, size_t bytes, uintptr_t unit, Advise advise) {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + unit - 1) & ~(unit - 1);
  const uintptr_t end = (start + bytes) & ~(unit - 1);
  if (end > first) advise(static_cast<std::byte*>(block) + (first - start), end - first);
}

}  // namespace

void PreferLargePages(void* block, size_t bytes) {
  Inside(block, bytes, kLargePage, [](void* first, size_t length) {
    madvise(first, length, MADV_HUGEPAGE);  // Advice only: declined, it changes nothing.
  });
}

void ReadyToWrite(void* block, size_t bytes) {
  if (bytes < kFewestReadiedBytes) return;
  PreferLargePages(block, bytes);
#if defined(MADV_POPULATE_WRITE)
  // The pages are written next anyway; a kernel without the advice leaves them to faults.
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  Inside(block, bytes, page,
         [](void* first, size_t length) { madvise(first, length, MADV_POPULATE_WRITE); });
#endif
}

}  // namespace ns_qim::runtime
