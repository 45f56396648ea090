/*
 * Maps each plane between two inaccessible pages, fills it with repeatable bytes and compares
 * whole sets. The generator's state runs on from plane to plane, so two sets match only if their
 * requests come in the same order.
 */
#include "tests/support/guarded_planes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_qim::test {

void GuardedPlanes::Unmap::operator()(uint8_t* pages) const { munmap(pages, size); }

uint8_t* GuardedPlanes::Map(size_t bytes) {
  const size_t page = sysconf(_SC_PAGESIZE);
  // With pages of 4096 bytes, 5000 bytes get 8192 readable ones and a mapping of 16384.
  const size_t readableSize = (bytes + page - 1) / page * page, size = readableSize + 2 * page;
  void* pages = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();

  Mapping& mapping = mappings_.emplace_back();
  // Owned before anything else can throw, so the pages are unmapped in any case.
  mapping.pages = {static_cast<uint8_t*>(pages), Unmap{size}};
  mapping.readable = {mapping.pages.get() + page, readableSize};
  // An empty plane has no readable page, so any access through its pointer faults.
  if (bytes > 0 && mprotect(mapping.readable.data(), readableSize, PROT_READ | PROT_WRITE) != 0) {
    throw std::bad_alloc();
  }
  mapping.plane =
      layout_.flushWithEnd ? mapping.readable.last(bytes) : mapping.readable.first(bytes);
  std::ranges::generate(mapping.plane, [this] { return NextByte(); });
  return mapping.plane.data();
}

uint8_t GuardedPlanes::NextByte() {
  constexpr uint8_t kEdges[] = {0, 0, 1, 13, 14, 39, 77, 78, 127, 128, 241, 242, 254, 255, 255};
  const uint32_t draw = Random() >> 8;
  switch (layout_.fill) {
    case Fill::kRandom:
      return draw;
    case Fill::kEdges:
      return kEdges[draw % std::size(kEdges)];
    case Fill::kDark:
      return draw % 100;
    case Fill::kSparse:
      return draw % 29 == 0 ? draw >> 8 : 0;
    case Fill::kWhite:
      break;
  }
  return 255;
}

// Compares the rest of the pages too, which catches stray writes beside a plane. The reported
// offset is negative for a byte before it. Both sets must have had the same requests.
std::string GuardedPlanes::DifferenceFrom(const GuardedPlanes& expected) const {
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const std::span<uint8_t> mine = mappings_[i].readable, theirs = expected.mappings_[i].readable;
    if (std::memcmp(mine.data(), theirs.data(), mine.size()) == 0) continue;
    const auto [got, wanted] = std::ranges::mismatch(mine, theirs);
    return "plane " + std::to_string(i) + ", byte " +
           std::to_string(&*got - mappings_[i].plane.data()) + ": " + std::to_string(*got) +
           " instead of " + std::to_string(*wanted);
  }
  return "";
}

}  // namespace ns_qim::test
