#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace ns_qim::test {
namespace {

// Gives an environment variable a value, or with null none, until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* variable, const char* value) : name(variable) {
    if (const char* old = std::getenv(name)) saved = old;
    Set(value);
  }
  ~ScopedVariable() { Set(saved ? saved->c_str() : nullptr); }

 private:
  void Set(const char* value) const { value ? setenv(name, value, 1) : unsetenv(name); }

  const char* name;
  std::optional<std::string> saved;
};

TEST(System, TheBundleIsFoundFromTheExecutable) {
  EXPECT_EQ(BundleOfExecutable("/a/Host.app/Contents/MacOS/host"), "/a/Host.app");
  EXPECT_EQ(BundleOfExecutable("/a/Contents/MacOS/bin/host"), "/a/Contents/MacOS/bin");
  EXPECT_EQ(BundleOfExecutable("/a/MyContents/MacOS/host"), "/a/MyContents/MacOS");
  EXPECT_EQ(BundleOfExecutable("/host"), "/");
  EXPECT_TRUE(std::filesystem::exists(System::Current().BundlePath() + "/platform_test"));
}

TEST(System, ApplicationSupportFollowsTheEnvironment) {
  const struct {
    const char* dataHome;
    const char* home;
    const char* expected;
  } rows[] = {{"/data", "/me", "/data"},
              {nullptr, "/me", "/me/.local/share"},
              {"", "/me", "/me/.local/share"},
              {nullptr, nullptr, ""}};
  for (const auto& row : rows) {
    const ScopedVariable dataHome("XDG_DATA_HOME", row.dataHome);
    const ScopedVariable home("HOME", row.home);
    EXPECT_EQ(System::Current().ApplicationSupportFolder(), row.expected) << &row - rows;
  }
}

}  // namespace
}  // namespace ns_qim::test
