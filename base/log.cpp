#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace ns_qim {
namespace {

// SafeFormat's failures lie outside the ErrorCode scheme.
constexpr int32_t kNullArgument = -400;
constexpr int32_t kZeroSize = -402;
constexpr int32_t kSizeTooLarge = -403;
constexpr int32_t kDoesNotFit = -406;

constexpr size_t kMaxFormatSize = 65536;

std::atomic<LogCallback> logCallback{nullptr};

}  // namespace

void SetLogCallback(LogCallback callback) { logCallback = callback; }

void LogMessage(const char* format, ...) noexcept {
  const LogCallback callback = logCallback;
  if (!callback) return;

  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  if (std::vsnprintf(line, sizeof line - 1, format, arguments) < 0) line[0] = '\0';
  va_end(arguments);
  try {
    callback(line);
  } catch (...) {
    // A host's logger that throws loses its line; it must not end a load thread or a load.
  }
}

int32_t SafeFormat(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || !format) return kNullArgument;
  if (size > kMaxFormatSize) return kSizeTooLarge;
  if (size == 0) return kZeroSize;

  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (length < static_cast<int>(size)) return length;
  buffer[0] = '\0';
  return kDoesNotFit;
}

}  // namespace ns_qim
