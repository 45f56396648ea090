#pragma once

#include <cstdio>
#include <cstdlib>

namespace ns_qim::fuzz {

// Turns a broken promise into a finding.
inline void Check(bool kept, const char* promise) {
  if (kept) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

}  // namespace ns_qim::fuzz
