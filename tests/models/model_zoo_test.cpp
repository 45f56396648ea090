/*
 * Checks which copy of a model the zoo picks, for which bits it builds a network, and how long the
 * memory behind its answers lasts. Each test puts its files into a Sandbox before it creates the
 * ModelZoo that looks for them. The blobs hold short texts such as "bundled", so the text that
 * comes back names the copy that was picked.
 */
#include "models/model_zoo.h"

#include <gtest/gtest.h>

#include "base/names.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

Bytes Container(std::string_view net) {
  return MakeContainer(ModelFileType::CORE_ML, BytesOf(net), BytesOf("shape"));
}

// A descriptor without data reads as "none", so a row can expect that nothing is found.
std::string TextOf(const TensorDesc& blob) {
  return blob.data ? std::string(static_cast<const char*>(blob.data), blob.count) : "none";
}

TEST(ModelZoo, TakesTheNewerOfTheBundledAndTheDownloadedModel) {
  const struct {
    const char *bundled, *downloaded, *expected;
  } rows[] = {
      {"101.20240610", nullptr, "bundled"},
      {nullptr, "101.20240610", "downloaded"},
      {"101.20240610", "101.20250101", "downloaded"},
      {"101.20250101", "101.20240610", "bundled"},
      {"101.20250101", "101.20250101", "bundled"},
      {"100.0", "99.0", "downloaded"},  // Versions compare as text.
      {"101.20240610", "101.20240609", "bundled"},
      {"101.2024", "101.20240609", "none"},
  };
  for (const auto& row : rows) {
    // A null version prints as "(null)" here, because Message accepts null pointers, which a plain
    // output stream does not.
    SCOPED_TRACE(testing::Message() << row.bundled << " and " << row.downloaded);
    Sandbox sandbox;
    if (row.bundled) sandbox.InstallCompiledModel("bgr_mac", row.bundled, Container("bundled"));
    if (row.downloaded) {
      sandbox.DownloadCompiledModel("bgr_mac", row.downloaded, Container("downloaded"));
    }
    ModelZoo zoo;
    const auto record = zoo.GetCoreMlModelInfo(PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL);
    EXPECT_EQ(TextOf(record.netBlob), row.expected);
    EXPECT_EQ(TextOf(record.milBlob), row.expected);
    // The path is empty exactly when no shape blob was found, so in the "none" row both sides are
    // true and in the others both are false.
    EXPECT_EQ(record.modelPath.empty(), TextOf(record.shapeBlob) != "shape");
  }
}

TEST(ModelZoo, BuildsACompiledModelsNetworkOnlyForBitsThatNameNoRival) {
  Sandbox sandbox;
  sandbox.InstallCompiledModel("flm", "", Container("net"));
  ModelZoo zoo;
  for (const MethodFlags bits : {0x2, 0x3, 0x12, 0x22, 0x82, 0x4002}) {
    EXPECT_NE(zoo.CreateNetwork(bits, FACE_LANDMARK_MODEL), nullptr) << std::hex << bits;
  }
  // 0x6 asks for the CPU engine, which has no weights here and does not fall back.
  for (const MethodFlags bits : {0x0, 0x1, 0x6, 0xA, 0x42, 0x202, 0x8002}) {
    // 0x0 and 0x1 lack 0x2. The other values have it, but one more bit, such as 0x8 in 0xA or 0x40
    // in 0x42, is enough for a null result.
    EXPECT_EQ(zoo.CreateNetwork(bits, FACE_LANDMARK_MODEL), nullptr) << std::hex << bits;
  }
  for (const int32_t id : {-1, 7, 8, 30, 40, 46}) {
    EXPECT_EQ(zoo.GetCoreMlModelInfo(id).name, "") << id;
  }
}

#if defined(__x86_64__)
TEST(ModelZoo, KeepsACpuModelsGraphAndWeightsForAsLongAsItLives) {
  Sandbox sandbox;
  const auto file = sandbox.InstallResource("landmark_weights.bin", BytesOf("12345678"));
  ModelZoo zoo;
  const CpuModelInfo first = zoo.GetCpuModelInfo(FACE_LANDMARK_MODEL);
  // From here on the zoo can answer for this model only from what the first lookup left it, which
  // is why the pointers must come back unchanged.
  std::filesystem::remove(file);
  EXPECT_EQ(zoo.GetCpuModelInfo(HAND_LANDMARK_MODEL).weights.data, nullptr);

  const CpuModelInfo second = zoo.GetCpuModelInfo(FACE_LANDMARK_MODEL);
  EXPECT_NE(first.graph, nullptr);
  EXPECT_EQ(second.graph, first.graph);
  EXPECT_EQ(second.weights.data, first.weights.data);
  EXPECT_EQ(TextOf(first.weights), "12345678");
}
#endif

}  // namespace
}  // namespace ns_qim::test
