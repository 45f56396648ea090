/*
 * Checks how a packed model is taken apart into two sections, from bytes in memory and from files.
 * The fixture's two buffers receive the sections and start each test empty. Failures are told
 * apart by exact result codes, so a container refused at the wrong stage fails its test. The file
 * tests work on a sandbox's files, and one overrides the reported size to reach the errors behind
 * the size check.
 */
#include "store/model_container.h"

#include <sys/stat.h>

#include <cstring>
#include <numeric>

#include "tests/support/codes.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using enum ModelFileType;

class ModelContainer : public testing::Test {
 protected:
  ErrorCode Parse(ModelFileType type, const Bytes& bytes) {
    return ParseModelContainer(type, bytes.data(), bytes.size(), &section1, &section2);
  }
  ErrorCode Read(ModelFileType type, const std::string& path) {
    return ReadModelContainer(type, path, section1, section2);
  }

  Bytes section1;
  Bytes section2;
};

TEST_F(ModelContainer, SectionTwoIsSubstitutedForCompiledModelsOnly) {
  for (const auto& [type, magic] : {std::pair{IR_XML, "OVMODEL"},
                                    {CORE_ML, "MLMODEL"},
                                    {XMODEL, "AXMODEL"},
                                    {GRAPH_YAML, "QVMODEL"}}) {
    // Built by hand: seven bytes of magic, a 32-bit length at 7 and another at 11, low byte first,
    // and a table of 256 bytes at 27. The sections follow at 283.
    Bytes bytes = BytesOf(magic);
    bytes.resize(283);
    bytes[7] = 2;
    bytes[11] = 1;
    // Table entry k becomes 100 + k, so section one's 1 and 2 must come out as 101 and 102, and
    // section two's 3 as 103 where it is substituted.
    std::iota(bytes.begin() + 27, bytes.end(), 100);
    bytes.insert(bytes.end(), {1, 2, 3, 4});  // The last is a trailing byte.

    ASSERT_CODE(Parse(type, bytes), kSuccess) << magic;
    EXPECT_EQ(section1, (Bytes{101, 102})) << magic;
    EXPECT_EQ(section2, type == CORE_ML ? Bytes{103} : Bytes{3}) << magic;

    // Without a buffer for section one, section two must still be found behind it.
    Bytes alone;
    EXPECT_CODE(ParseModelContainer(type, bytes.data(), bytes.size(), nullptr, &alone), kSuccess);
    EXPECT_EQ(alone, section2) << magic;
  }
  // The loop left both buffers filled, so empty sections have to replace old contents.
  ASSERT_CODE(Parse(IR_XML, MakeContainer(IR_XML, {}, {})), kSuccess);
  EXPECT_TRUE(section1.empty() && section2.empty());
}

TEST_F(ModelContainer, ReadsWhatThePackingToolWrites) {
  // Getting all 256 values back takes a correct table entry for each.
  Bytes everyByte(256);
  std::iota(everyByte.begin(), everyByte.end(), 0);
  for (const auto& [type, fixture] :
       {std::pair{CORE_ML, "packed.mlmodelc/net"}, {IR_XML, "ir"}, {GRAPH_YAML, "yaml"}}) {
    ASSERT_CODE(Parse(type, Fixture(fixture)), kSuccess) << fixture;
    EXPECT_EQ(section1, everyByte) << fixture;
    EXPECT_EQ(section2, BytesOf(R"({"second": 2})")) << fixture;
  }
  EXPECT_CODE(Parse(IR_XML, Fixture("future")), 0xEEBFFF00);
}

TEST_F(ModelContainer, EachCutAndEachWrongTypeHasItsCode) {
  const Bytes whole = MakeContainer(IR_XML, {1, 2}, {3, 4});
  // The whole is 283 + 2 + 2 = 287 bytes. Pairs of cuts mark both ends of a stage: 7 and 14 for
  // the lengths, 27 and 282 for the table. 284 cuts into section one, 286 into section two.
  const std::pair<int, uint32_t> cuts[] = {{0, 0xEF24FF00},   {6, 0xEF24FF00},   {7, 0xEF0CFF00},
                                           {14, 0xEF0CFF00},  {15, 0xEF07FF00},  {26, 0xEF07FF00},
                                           {27, 0xEEFFFF00},  {282, 0xEEFFFF00}, {284, 0xEEF9FF00},
                                           {286, 0xEEEEFF00}, {287, 0}};
  for (const auto& [size, code] : cuts) {
    EXPECT_CODE(Parse(IR_XML, Bytes(whole.begin(), whole.begin() + size)), code) << size;
  }
  for (const ModelFileType type : {XCLBIN, DLL, ModelFileType{6}}) {
    EXPECT_CODE(Parse(type, whole), 0xEF17FF00) << static_cast<int>(type);
  }
  // This type has a container too, but with another magic, hence a code of its own.
  EXPECT_CODE(Parse(GRAPH_YAML, whole), 0xEF12FF00);
}

TEST_F(ModelContainer, AnImpossibleLengthIsRefusedBeforeAnythingGrows) {
  constexpr uint32_t kOverLimit = (100 << 20) + 1;
  // The buffer has room for a section of kOverLimit bytes, so only the limit itself can refuse
  // that length.
  Bytes large = MakeContainer(IR_XML, {}, {});
  large.resize(large.size() + kOverLimit);
  for (const auto& [offset, code] : {std::pair{7, 0xEEF9FF00}, {11, 0xEEEEFF00}}) {
    // The first wraps round in 32 bits; the second lies inside the bytes but is too long to copy.
    for (const uint32_t length : {0xFFFFFF00, kOverLimit}) {
      // 0xFFFFFF00 + 283 is 27 in 32 bits, which would pass for an end inside the buffer.
      std::memcpy(&large[offset], &length, sizeof length);
      EXPECT_CODE(Parse(IR_XML, large), code) << length;
      // Capacity, unlike size, would also betray a buffer that grew and was then cleared.
      EXPECT_EQ(section1.capacity() + section2.capacity(), 0U) << length;
    }
    // Back to zero, or the first length's error would hide the second's.
    std::memset(&large[offset], 0, sizeof(uint32_t));
  }
}

TEST(ModelVersion, TheFirstDifferenceDecides) {
  EXPECT_CODE(CheckModelVersion(1, 0, 0), kSuccess);
  EXPECT_CODE(CheckModelVersion(0, 99, 99), kSuccess);
  EXPECT_CODE(CheckModelVersion(1, 0, 1), 0xEEBFFF00);
  // As a signed number this would be negative and pass for an old version.
  EXPECT_CODE(CheckModelVersion(0x80000000, 0, 0), 0xEEBFFF00);
}

TEST_F(ModelContainer, FilesHoldOneByteToFiftyMebibytes) {
  const Sandbox sandbox;
  const auto folder = sandbox.InstallCompiledModel("m", "", MakeContainer(CORE_ML, {1}, {2}));
  // Sizes only shrink after the first growth, which keeps the container at the front and adds
  // zeros that parsing ignores. One byte passes the size check, then fails as a cut magic does.
  const std::pair<int, uint32_t> rows[] = {
      {50 << 20, 0}, {(50 << 20) + 1, 0xEF54FEFC}, {1, 0xEF24FF00}, {0, 0xEF54FEFC}};
  for (const auto& [size, code] : rows) {
    std::filesystem::resize_file(folder / "net.bin", size);
    EXPECT_CODE(Read(CORE_ML, folder), code) << size;
  }
  EXPECT_CODE(Read(IR_XML, folder / "missing"), 0xEF54FEFC);
}

TEST_F(ModelContainer, AFileThatCannotBeReadHasItsCode) {
  // Every path seems to hold something, as if it had changed since it was examined.
  struct : Sandbox {
    uint64_t SizeOf(const std::string& /*path*/) override { return 283; }
  } sandbox;
  const auto pipe = sandbox.Root() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_CODE(Read(IR_XML, sandbox.Root() / "gone"), 0xEF4BFEFC);
  EXPECT_CODE(Read(IR_XML, sandbox.Root()), 0xEF40FEFC);
  // Nothing writes to the pipe, so a blocking open would hang here instead of failing.
  EXPECT_CODE(Read(IR_XML, pipe), 0xEF40FEFC);
  EXPECT_CODE(Read(CORE_ML, ""), 0xEF54FEFC);
}

}  // namespace
}  // namespace ns_qim::test
