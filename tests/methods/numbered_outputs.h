#pragma once

#include <numeric>
#include <vector>

namespace ns_qim::test {

// What output number k, from 1, of a "numbered" fixture holds for inputs that sum to s.
inline std::vector<float> NumberedOutput(int k, float s) {
  std::vector<float> values(k + 1);
  std::iota(values.begin(), values.end(), 1000.0f * k + s);
  return values;
}

}  // namespace ns_qim::test
