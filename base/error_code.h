#pragma once

#include <cstdint>

#include "qimFramework.h"

namespace ns_qim {

// Lets a result be written the way it reads in hexadecimal, so that it can be searched for.
consteval ErrorCode Code(uint32_t value) { return static_cast<ErrorCode>(value); }

// Judges a result by its kind alone, as network runs and the model store do.
constexpr bool Failed(ErrorCode code) { return (code & 0xFFFF) != 0; }

}  // namespace ns_qim
