/*
 * Checks how model files are listed, chosen by version and located in the download or resources
 * folder. Each test fills a sandbox that stands in for the user's folders, then compares names,
 * paths and exact result codes. The table test runs both finders over the same files, since their
 * codes differ for the same failure. The last test covers the text helpers.
 */
#include "store/model_files.h"

#include <gmock/gmock.h>

#include "store/utilities.h"
#include "tests/support/codes.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using enum ModelFileType;
using testing::ElementsAre;

TEST(ModelFiles, AListingIsFilteredAndInByteOrder) {
  const Sandbox sandbox;
  // The filter matches anywhere in a name, so B.bin.old stays, and so does the folder b.bin2.
  // Bytes compare unsigned: B is 0x42, b is 0x62 and the accented letter starts with 0xC3.
  for (const char* name : {"b.bin", "\xC3\xA9.bin", "B.bin.old", "c.txt", "b.bin2/inner"}) {
    WriteBytes(sandbox.Root() / "home/models" / name, {});
  }
  std::vector<std::string> names;
  ASSERT_CODE(ListDirectory("~/models", ".bin", names), kSuccess);
  EXPECT_THAT(names, ElementsAre("B.bin.old", "b.bin", "b.bin2", "\xC3\xA9.bin"));
  ASSERT_CODE(ListDirectory("~", "", names), kSuccess);
  EXPECT_THAT(names, ElementsAre(".", "..", "models"));
  EXPECT_CODE(ListDirectory("~/absent", "", names), 0xEFE5FEFC);
  // A failed listing also empties the three names left from before.
  EXPECT_THAT(names, ElementsAre());
  EXPECT_CODE(ListDirectory("", "", names), 0xF007FFBA);
}

TEST(ModelFiles, OnlyTheFirstNameIsTriedAndVersionsCompareAsText) {
  const struct {
    std::vector<std::string> files;  // The first is the one that a success finds.
    ModelFileType type;
    const char* minimum;
    uint32_t code, codeInDir;
    const char* version;
  } rows[] = {
      {{"101.2.bin", "102.1.bin", "0.txt"}, IR_XML, "101.2", 0, 0, "101.2"},
      {{"101.2.bin", "102.1.bin"}, GRAPH_YAML, "101.3", 0xEF9EFFC0, 0xEF67FFC0, "101.2"},
      {{"101.2.bin"}, IR_XML, "101.20", 0xEF9EFFC0, 0xEF67FFC0, "101.2"},
      {{"99.0.mlmodelc", "1.bin"}, CORE_ML, "101.2", 0, 0, "99.0"},
      {{"101.2.bin.old"}, IR_XML, "101.2", 0, 0, "101.2.bin"},
      {{"101.2.bin"}, CORE_ML, "", 0xEFB1FFC0, 0xEF79FFC0, ""},
      {{"101.2.bin"}, ModelFileType{6}, "", 0xEFB8FF00, 0xEF80FF00, ""},
      {{}, IR_XML, "", 0xEFE5FEFC, 0xEFE5FEFC, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(&row - rows);
    const Sandbox sandbox;
    for (const std::string& file : row.files) sandbox.InstallDownload("m", file, {});
    const std::string folder = sandbox.Data() / "VideoModel/m/";
    // A failure must leave the caller's path as it was.
    const std::string expected = row.code == 0 ? folder + row.files[0] : "untouched";

    std::string path = "untouched";
    EXPECT_CODE(FindModelFile(row.type, "m", row.minimum, path), row.code);
    EXPECT_EQ(path, expected);

    path = "untouched";
    // An empty folder asks for the download folder, which is filled in even on failure, as is the
    // version of a file that is too old.
    std::string dir;
    std::string version;
    EXPECT_CODE(FindModelFileInDir(row.type, dir, "m", row.minimum, path, version), row.codeInDir);
    EXPECT_EQ(dir, folder);
    EXPECT_EQ(path, expected);
    EXPECT_EQ(version, row.version);
  }
}

TEST(ModelFiles, WithoutAHomeFolderOnlyTheResourcesAreSearched) {
  struct : Sandbox {
    std::string HomeFolder() override { return {}; }
    std::string ApplicationSupportFolder() override { return {}; }
  } sandbox;
  std::vector<std::string> names;
  EXPECT_CODE(ListDirectory("~/", "", names), 0xEFE5FEFC);
  EXPECT_EQ(GetDownloadFolder("m"), "");
  std::string path;
  EXPECT_CODE(FindModelFile(CORE_ML, "m", "", path), 0xEFE5FEFC);

  const auto installed = sandbox.InstallCompiledModel("m", "1.0", {});
  // A folder given by the caller is searched as it is, and a version equal to the minimum is
  // enough.
  std::string dir = GetResourcesFolder() + "/m/";
  std::string version;
  EXPECT_CODE(FindModelFileInDir(CORE_ML, dir, "m", "1.0", path, version), kSuccess);
  EXPECT_EQ(path, installed);
}

TEST(StoreUtilities, NumbersAndPiecesAreReadLeniently) {
  // The leading zero does not mean octal, and reading stops at the x.
  EXPECT_EQ(ParseInt(" \t-012x3"), -12);
  EXPECT_EQ(ParseInt("+5000000000"), 5'000'000'000);
  EXPECT_EQ(ParseInt("x1"), 0);
  // Three separators make four pieces, empty ones included.
  EXPECT_THAT(SplitString("a..b.", '.'), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(SplitString("", '.'), ElementsAre(""));
}

}  // namespace
}  // namespace ns_qim::test
