/*
 * Checks whether ReadModelBytes takes the description and weights from the installed resource or
 * from a downloaded file. The two hold different texts, so the bytes that come back tell which one
 * was read. Each case installs its files in a Sandbox, and the error codes pin what happens when
 * the resource is missing or has no description.
 */
#include "graph/loaders/model_bytes.h"

#include "tests/support/codes.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

constexpr ModelFileType kType = ModelFileType::IR_XML;
constexpr char kVersion[] = "101.20240610";

Bytes Container(const std::string& description, const std::string& weights = "") {
  return MakeContainer(kType, BytesOf(description), BytesOf(weights));
}

TEST(ModelBytes, OnlyASoundNewerDownloadReplacesTheResource) {
  const Bytes sound = Container("download", "download weights");
  const struct {
    std::string name, fileName;
    Bytes download;
    bool tryDownloaded;
    std::string source;
  } rows[] = {
      {"newer", "101.20250101.bin", sound, true, "download"},
      {"not asked for", "101.20250101.bin", sound, false, "resource"},
      {"older", "101.20230101.bin", sound, true, "resource"},
      {"the same version", "101.20240610.bin", sound, true, "resource"},
      {"a name that holds the version", "101.20240610b.bin", sound, true, "resource"},
      {"weights cut short", "101.20250101.bin", {sound.begin(), sound.end() - 1}, true, "resource"},
      {"no description", "101.20250101.bin", Container("", "download weights"), true, "resource"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A sandbox for each row keeps the download of one row from being found by the next.
    const Sandbox sandbox;
    sandbox.InstallResource("101.20240610.bin", Container("resource", "resource weights"));
    // The first five rows install the same bytes, so the file name or the flag decides: 20250101
    // is later than the resource's 20240610, 20230101 is earlier.
    sandbox.InstallDownload("model", row.fileName, row.download);
    Bytes description;
    Bytes weights;
    EXPECT_CODE(
        ReadModelBytes(kType, "model", kVersion, 101, description, weights, row.tryDownloaded), 0);
    EXPECT_EQ(description, BytesOf(row.source));
    EXPECT_EQ(weights, BytesOf(row.source + " weights"));
  }
}

TEST(ModelBytes, AnUnusableResourceIsReported) {
  const Sandbox sandbox;
  const auto read = [] {
    Bytes description;
    Bytes weights;
    return ReadModelBytes(kType, "model", kVersion, 101, description, weights, true);
  };
  EXPECT_CODE(read(), 0xEF24FF00);
  // The first read found nothing installed. Now there is a file, but its description is empty,
  // which has a code of its own.
  sandbox.InstallResource("101.20240610.bin", Container(""));
  EXPECT_CODE(read(), 0xFFD5FFBA);
}

}  // namespace
}  // namespace ns_qim::test
