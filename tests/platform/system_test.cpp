/*
 * Checks how System derives a bundle folder from an executable's path, takes the support folder
 * from environment variables, and reads back parts of a file it wrote. A scope object puts changed
 * variables back, so later tests in the process see the original environment.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ns_qim::test {
namespace {

// Gives an environment variable a value, or with null none, until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* variable, const char* value) : name(variable) {
    // Copied because the setenv in Set may invalidate the string that getenv returned. A variable
    // that was not set leaves saved empty, and the destructor then unsets it again.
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
  // Contents and MacOS must match as whole folder names directly above the executable; otherwise,
  // as here and in the next two rows, the answer is the executable's own folder.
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
    // Both objects end with each pass, so no row sees the values of the row before.
    const ScopedVariable dataHome("XDG_DATA_HOME", row.dataHome);
    const ScopedVariable home("HOME", row.home);
    EXPECT_EQ(System::Current().ApplicationSupportFolder(), row.expected) << &row - rows;
  }
}

TEST(System, AFileOpenedForReadingGivesAnyPartUpToItsEnd) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("opened-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "file").string();
  const std::vector<uint8_t> written = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(System::Current().WriteFile(path, written), FileResult::DONE);

  const std::unique_ptr<ReadableFile> file = System::Current().OpenForReading(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 7U);
  std::vector<uint8_t> part(3);
  // Offset 4 plus 3 bytes ends exactly at the size, 7; from offset 5 the same span would end at 8.
  ASSERT_TRUE(file->ReadAt(4, part));
  EXPECT_EQ(part, (std::vector<uint8_t>{5, 6, 7}));
  EXPECT_TRUE(file->ReadAt(7, {})) << "nothing at the end";
  EXPECT_FALSE(file->ReadAt(5, part)) << "past the end";
  // An offset of 2^63 is one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(file->ReadAt(uint64_t{1} << 63, part)) << "far past the end";

  EXPECT_FALSE(System::Current().OpenForReading(folder.string())) << "a folder";
  EXPECT_FALSE(System::Current().OpenForReading(path + ".missing")) << "a missing file";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ns_qim::test
