#include "runtime/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace ns_qim::runtime {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
// Below this, a block's few faults cost less than the call that would spare them.
constexpr size_t kFewestReadiedBytes = size_t{64} << 10;
constexpr size_t kPoolAlignment = 64;

// Calls `advise` on the whole `unit`s inside the block, if there are any.
template <class Advise>
void Inside(void* block, size_t bytes, uintptr_t unit, Advise advise) {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + unit - 1) & ~(unit - 1);
  const uintptr_t end = (start + bytes) & ~(unit - 1);
  if (end > first) advise(static_cast<std::byte*>(block) + (first - start), end - first);
}

size_t PageBytes() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundedUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Anonymous memory, given back whole when the last block in it goes.
class Mapping {
 public:
  explicit Mapping(size_t bytes) : length(bytes), start(static_cast<std::byte*>(MapBlock(bytes))) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { UnmapBlock(start, length); }

  std::byte* Start() const { return start; }

 private:
  size_t length;
  std::byte* start;
};

thread_local BlockPool* currentPool = nullptr;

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
  Inside(block, bytes, PageBytes(),
         [](void* first, size_t length) { madvise(first, length, MADV_POPULATE_WRITE); });
#endif
}

void* MapBlock(size_t bytes) {
  const size_t length = RoundedUp(bytes, PageBytes());
  // A block that spans a large page starts on a large page's boundary, so that its large pages
  // are whole ones.
  const size_t slack = length >= kLargePage ? kLargePage : 0;
  void* mapped =
      mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* const first = static_cast<std::byte*>(mapped);
  const auto address = reinterpret_cast<uintptr_t>(first);
  const size_t head = slack ? ((address + kLargePage - 1) & ~(kLargePage - 1)) - address : 0;
  if (head > 0) munmap(first, head);
  if (slack > head) munmap(first + head + length, slack - head);
  return first + head;
}

void UnmapBlock(void* block, size_t bytes) { munmap(block, RoundedUp(bytes, PageBytes())); }

void BlockPool::Ask(std::vector<size_t> bytes, Write write) {
  for (const size_t block : bytes) askedBytes += RoundedUp(block, kPoolAlignment);
  asked.push_back({std::move(bytes), std::move(write)});
}

void BlockPool::Place(const std::function<void(size_t writers)>& written) {
  const size_t total = std::exchange(askedBytes, 0);
  std::shared_ptr<const void> keep;
  std::byte* next = nullptr;
  if (total > 0) {
    auto mapping = std::make_shared<const Mapping>(total);
    next = mapping->Start();
    PreferLargePages(next, total);
    keep = std::move(mapping);
  }
  const std::vector<Asked> placing = std::exchange(asked, {});
  std::vector<std::byte*> blocks;
  for (size_t i = 0; i < placing.size(); ++i) {
    std::byte* const first = next;
    blocks.clear();
    for (const size_t bytes : placing[i].bytes) {
      blocks.push_back(next);
      next += RoundedUp(bytes, kPoolAlignment);
    }
    // Each writer's pages are made ready as it comes, so that they and what the writers before
    // it read are not all resident at once.
    ReadyToWrite(first, static_cast<size_t>(next - first));
    placing[i].write(blocks, keep);
    if (written) written(i + 1);
  }
}

PooledBlocks::PooledBlocks(BlockPool& pool) : enclosing(currentPool) { currentPool = &pool; }

PooledBlocks::~PooledBlocks() { currentPool = enclosing; }

BlockPool* CurrentBlockPool() { return currentPool; }

}  // namespace ns_qim::runtime
