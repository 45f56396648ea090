/*
 * Checks what reaches the log callback and in what form, and which buffer sizes SafeFormat
 * accepts, by its return value and what it leaves behind.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ns_qim {
namespace {

TEST(LogMessage, CutsLongLinesAndEmptiesUnformattableOnes) {
  // Static, so that the lambda can use it without a capture.
  static std::vector<std::string> lines;
  SetLogCallback([](const char* line) { lines.emplace_back(line); });
  LogMessage("%s", std::string(3000, 'x').c_str());
  LogMessage("text before %ls", L"\u20AC");  // Has no encoding in the "C" locale.
  SetLogCallback(nullptr);
  LogMessage("unheard");
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(2046, 'x'), ""}));
}

TEST(SafeFormat, FormatsWithinItsBoundsOrSaysWhyNot) {
  std::vector<char> buffer(65537, 'x');
  EXPECT_EQ(SafeFormat(nullptr, 4, "a"), -400);
  EXPECT_EQ(SafeFormat(buffer.data(), 0, "a"), -402);
  EXPECT_EQ(SafeFormat(buffer.data(), 65537, "a"), -403);
  EXPECT_EQ(SafeFormat(buffer.data(), 65536, "%d", 123), 3);
  EXPECT_STREQ(buffer.data(), "123");
  // Three digits and the terminator need four bytes.
  EXPECT_EQ(SafeFormat(buffer.data(), 3, "%d", 123), -406);
  EXPECT_STREQ(buffer.data(), "");
}

}  // namespace
}  // namespace ns_qim
