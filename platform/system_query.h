#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ns_qim {

// Stands in for sysctlbyname, which Linux lacks. Knows the core counts "hw.physicalcpu" and
// "hw.logicalcpu" and, on arm64, the "hw.optional." feature names; any other name has no answer.
std::optional<int32_t> QuerySystem(std::string_view name);

// Whether the calling thread is the one that the process began with.
bool IsMainThread();

}  // namespace ns_qim
