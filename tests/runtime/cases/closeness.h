#pragma once

#include <span>
#include <string>

namespace ns_qim::test {

// Empty when every value is within 1e-4 of the largest finite magnitude expected (or within a
// small absolute floor, for expected zeros) and each NaN or infinity is matched by itself;
// otherwise a sentence on the worst value, for a failure message.
std::string DescribeDifference(std::span<const float> got, std::span<const float> expected);

}  // namespace ns_qim::test
