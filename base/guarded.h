#pragma once

#include "base/error_code.h"

namespace ns_qim {

// Runs an operation at a place that no exception may leave: the library's boundary or a thread.
template <typename Operation>
ErrorCode Guarded(ErrorCode onException, Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return onException;
  }
}

}  // namespace ns_qim
