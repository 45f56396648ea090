#pragma once

#include <cstddef>
#include <cstdint>

#include "qimFramework.h"

namespace ns_qim {

// Null switches logging off.
void SetLogCallback(LogCallback callback);

// Hands one line, cut to 2046 characters, to the host's callback on the calling thread.
[[gnu::format(printf, 1, 2)]] void LogMessage(const char* format, ...) noexcept;

// Formats into a buffer of 1 to 65,536 bytes and returns the length, or a negative number. A text
// that does not fit leaves the buffer empty.
[[gnu::format(printf, 3, 4)]] int32_t SafeFormat(char* buffer, size_t size, const char* format,
                                                 ...);

}  // namespace ns_qim
