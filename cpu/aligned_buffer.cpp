#include "cpu/aligned_buffer.h"

#include <cstdlib>
#include <cstring>

namespace ns_qim {
namespace {

constexpr uint64_t kAlignment = 32;

// Room for the tag, for the heap block's address just below the aligned one, and for aligning.
constexpr uint64_t kOverhead = sizeof(uint64_t) + sizeof(void*) + kAlignment - 1;

}  // namespace

void* AlignedAlloc(uint64_t size, uint64_t tag) {
  if (size > UINT64_MAX - kOverhead) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(size + kOverhead));
  if (!block) return nullptr;

  uint8_t* aligned = block + kOverhead;
  aligned -= reinterpret_cast<uintptr_t>(aligned) % kAlignment;
  std::memcpy(aligned - sizeof(void*), &block, sizeof(void*));
  if (tag != 0) std::memcpy(block, &tag, sizeof tag);
  return aligned;
}

void AlignedFree(void* address) {
  if (!address) return;
  void* block = nullptr;
  std::memcpy(&block, static_cast<uint8_t*>(address) - sizeof block, sizeof block);
  std::free(block);
}

}  // namespace ns_qim
