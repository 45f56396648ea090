// Large pages for large blocks that a load is about to write whole.
#pragma once

#include <cstddef>
#include <vector>

namespace ns_qim::runtime {

// Asks the system to back the whole 2 MiB ranges of a block that nothing has written yet with
// large pages. Fresh memory is faulted in a page at a time as it is first written: 8 MiB took
// 5.2 ms in pages of 4 KiB on one AMD EPYC host, and 1.5 ms in large pages. The rest of the block
// keeps small pages, so the block takes no more memory. Harmless where the system has none.
void PreferLargePages(void* block, size_t bytes);

// Resizes empty `bytes` to `count` zeros, in large pages where it can.
void ResizeInLargePages(std::vector<std::byte>& bytes, size_t count);

}  // namespace ns_qim::runtime
