#include "runtime/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace ns_qim::runtime {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

}  // namespace

void PreferLargePages(void* block, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end <= first) return;
  // Advice only: a system without large pages declines it, and the block works the same.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void ResizeInLargePages(std::vector<std::byte>& bytes, size_t count) {
  bytes.reserve(count);
  PreferLargePages(bytes.data(), count);
  bytes.resize(count);
}

}  // namespace ns_qim::runtime
