// Where a model's load looked and what was wrong there, for the log line after a failed load.
#pragma once

#include <string>
#include <vector>

namespace ns_qim {

struct TriedPath {
  std::string path;     // Empty when the folder could not be determined.
  std::string problem;  // Empty when nothing was wrong there.
};
using TriedPaths = std::vector<TriedPath>;

// "<path>: <problem>; <path>", or "nothing" for an empty list.
std::string DescribeTried(const TriedPaths& tried);

}  // namespace ns_qim
