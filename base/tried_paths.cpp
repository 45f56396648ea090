#include "base/tried_paths.h"

namespace ns_qim {

std::string DescribeTried(const TriedPaths& tried) {
  if (tried.empty()) return "nothing";
  std::string text;
  for (const auto& [path, problem] : tried) {
    if (!text.empty()) text += "; ";
    text += path.empty() ? "(no folder)" : path;
    if (!problem.empty()) text += ": " + problem;
  }
  return text;
}

}  // namespace ns_qim
