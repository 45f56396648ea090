// Fresh memory made ready in one go for large blocks that a load is about to write whole.
#pragma once

#include <cstddef>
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

}  // namespace ns_qim::runtime
