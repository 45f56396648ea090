#pragma once

#include <cstdint>
#include <memory>

namespace ns_qim {

// At least size uncleared bytes at a multiple of 32, or null. A tag other than 0 is written at the
// start of the underlying heap block, where it names the owner in a memory dump.
void* AlignedAlloc(uint64_t size, uint64_t tag);

// Ignores null.
void AlignedFree(void* address);

struct AlignedDeleter {
  void operator()(void* address) const { AlignedFree(address); }
};

using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedDeleter>;

// An owned AlignedAlloc: null when memory has run out.
inline AlignedBuffer MakeAlignedBuffer(uint64_t size, uint64_t tag) {
  return AlignedBuffer(static_cast<uint8_t*>(AlignedAlloc(size, tag)));
}

}  // namespace ns_qim
