// Measures the time that frames spend in the runtime's steps. Linking qim::runtime_probe routes
// each run of a compiled model through here.
#pragma once

#include <chrono>

namespace ns_qim::test {

// On the calling thread.
std::chrono::nanoseconds TimeInNetworks();

}  // namespace ns_qim::test
