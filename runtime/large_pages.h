// Fresh memory made ready in one go for large blocks that a load is about to write whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ns_qim::runtime {

// Asks the system to back the whole 2 MiB ranges of a block that nothing has written yet with
// large pages, and, for a block about to be written whole, to map all of its pages at once.
// Fresh memory is otherwise faulted in a page of 4 KiB at a time as it is first written: measured
// on one AMD EPYC host, 8 MiB took 5.2 ms that way, 1.5 ms in large pages, and 2 MiB mapped at
// once took 0.7 ms in small pages and 0.1 ms in a large one. Only pages inside the block are
// advised, so it takes no more memory; a system without large pages or advice declines, and the
// block works the same.
void PreferLargePages(void* block, size_t bytes);
void ReadyToWrite(void* block, size_t bytes);

// Resizes empty `values` to `count` elements, with their pages ready for what writes them next:
// zeros, or under an allocator that leaves them to their writer (TensorBytes), unwritten.
template <class T, class Allocator>
void ResizeReadyToWrite(std::vector<T, Allocator>& values, size_t count) {
  values.reserve(count);
  ReadyToWrite(values.data(), count * sizeof(T));
  values.resize(count);
}

// Zeroed memory of a mapping of its own, which goes back to the system as soon as it is unmapped:
// freed to the heap, a large tensor read at load would stay resident until the heap is trimmed, and
// what a load reads and frees would add to the load's peak. Throws std::bad_alloc.
void* MapBlock(size_t bytes);
void UnmapBlock(void* block, size_t bytes);

// The blocks that the steps of one load keep, such as weights converted into a kernel's layout,
// placed together once several steps have asked for their own. Blocks of their own are each too
// small for a large page, so their pages were faulted in 4 KiB at a time: 11 MB of converted
// weights took 2 ms of an 11 ms load that way. One mapping for the blocks of each placing lies in
// large pages wherever whole ones fit, and takes no more memory than the blocks.
class BlockPool {
 public:
  // Handed the blocks asked for, zeroed and aligned to 64 bytes; they last as long as a copy of
  // `keep` does.
  using Write = std::function<void(std::span<std::byte* const> blocks,
                                   const std::shared_ptr<const void>& keep)>;

  // Blocks of `bytes` each, for `write` once the pool is placed.
  void Ask(std::vector<size_t> bytes, Write write);
  // What the blocks asked for since the pool was last placed take, aligned.
  size_t AskedBytes() const { return askedBytes; }
  // How many times the pool was asked since it was last placed.
  size_t Asks() const { return asked.size(); }
  // Maps every block asked for since the pool was last placed and calls each writer, in the
  // order asked, then `written` with the number of writers called so far: what a writer read may
  // go before the next one's pages are made ready. Throws std::bad_alloc, or what a writer throws.
  void Place(const std::function<void(size_t writers)>& written = {});

 private:
  struct Asked {
    std::vector<size_t> bytes;
    Write write;
  };
  std::vector<Asked> asked;
  size_t askedBytes = 0;
};

// While one lives, the steps finished on this thread ask `pool` for the blocks they keep.
class PooledBlocks {
 public:
  explicit PooledBlocks(BlockPool& pool);
  PooledBlocks(const PooledBlocks&) = delete;
  PooledBlocks& operator=(const PooledBlocks&) = delete;
  ~PooledBlocks();

 private:
  BlockPool* enclosing;
};

// The pool that a step finished now asks, or null: a step finished outside a load's program,
// as a test may finish one, allocates its blocks itself.
BlockPool* CurrentBlockPool();

}  // namespace ns_qim::runtime
