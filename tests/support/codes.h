#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace ns_qim::test {

inline std::string Hex(int64_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

}  // namespace ns_qim::test

// Compare result codes, and print them, in hexadecimal: EXPECT_CODE(Run(), 0xFF6FFFF6).
#define EXPECT_CODE(actual, expected) \
  EXPECT_EQ(::ns_qim::test::Hex(actual), ::ns_qim::test::Hex(expected))
#define ASSERT_CODE(actual, expected) \
  ASSERT_EQ(::ns_qim::test::Hex(actual), ::ns_qim::test::Hex(expected))
