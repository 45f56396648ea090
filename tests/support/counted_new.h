// Linking qim::counted_new replaces operator new in the whole program.
#pragma once

#include <cstdint>

namespace ns_qim::test {

// The allocations so far, on all threads.
int64_t Allocations();

// Lets `granted` more allocations succeed, on whichever thread, and the next `refused` fail.
void FailAllocations(int64_t granted, int64_t refused);
// Returns whether any has failed.
bool StopFailingAllocations();

}  // namespace ns_qim::test
