/*
 * Gives JSON texts to ParseFeatureDescription and checks what it reads or that it refuses. One
 * text has its keys out of order and unknown entries in between, and has to parse. The others are
 * built from small pieces, and each of them must give an empty result.
 */
#include "platform/feature_description.h"

#include <gmock/gmock.h>

#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

TEST(FeatureDescription, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  // The unknown entries contain known keys: "notes" has its own "inputs" and "name", and "extra"
  // has a "shape". They must be skipped whole, so the frame keeps [1, 3, 4, 5] and does not get
  // [9].
  const auto description = ParseFeatureDescription(BytesOf(R"({
    "outputs": [{"shape": [18, 32], "kind": "image16", "name": "mask"}],
    "notes": {"inputs": [1, -2.5, null], "name": [{"kind": true}]},
    "inputs": [{"name": "frame", "extra": {"shape": [9]}, "kind": "image", "shape": [1, 3, 4, 5]},
               {"name": "state", "kind": "array", "shape": [1, 7]}]})"));
  ASSERT_TRUE(description);
  ASSERT_EQ(description->inputs.size(), 2U);
  EXPECT_EQ(description->inputs[0].name, "frame");
  EXPECT_EQ(description->inputs[0].kind, FeatureKind::IMAGE);
  EXPECT_THAT(description->inputs[0].shape, ElementsAre(1, 3, 4, 5));
  EXPECT_EQ(description->inputs[1].kind, FeatureKind::MULTI_ARRAY);
  ASSERT_EQ(description->outputs.size(), 1U);
  EXPECT_EQ(description->outputs[0].outputFormat, PixelBufferFormat::GRAY16_HALF);
  // The shape [18, 32] names no channels, which counts as one.
  EXPECT_EQ(description->outputs[0].Channels(), 1);
}

TEST(FeatureDescription, RefusesWhatNoModelCouldMean) {
  const auto feature = [](const std::string& kind, const std::string& shape) {
    return R"({"name": "x", "kind": ")" + kind + R"(", "shape": )" + shape + "}";
  };
  const std::string good = feature("array", "[1, 4]");
  const auto document = [](const std::string& inputs, const std::string& outputs) {
    return R"({"inputs": [)" + inputs + R"(], "outputs": [)" + outputs + "]}";
  };
  // If this text were refused, the refusals below would prove nothing. It also shows that an input
  // and an output may share a name, while two inputs may not.
  ASSERT_TRUE(ParseFeatureDescription(BytesOf(document(good, good))));

  // The 100,000 open brackets would exhaust the stack of a parser that recursed without a limit.
  std::vector<std::string> texts{"",
                                 "[]",
                                 R"({"inputs": 1})",
                                 R"({"deep": )" + std::string(100'000, '['),
                                 document(good, good) + "}",
                                 document("", good),
                                 document(good, ""),
                                 document(good + "," + good, good),
                                 document(R"({"kind": "array", "shape": [1]})", good),
                                 document(R"({"name": "x", "shape": [1]})", good),
                                 document(feature("image8", "[4, 4]"), good),
                                 document(good, feature("image", "[4, 4]")),
                                 document(good, feature("image8", "[1, 3, 4, 4]"))};
  // 4294967297 is 2^32 + 1 and would become 1 in 32 bits; 65536 * 65536 is 2^32 and would become
  // 0. The nine ones have a harmless product, so only the number of dimensions can rule them out.
  for (const char* shape : {"4", "[]", "[0]", "[-1]", "[1.5]", "[[1]]", "[4294967297]",
                            "[65536, 65536]", "[1, 1, 1, 1, 1, 1, 1, 1, 1]"}) {
    texts.push_back(document(feature("array", shape), good));
  }
  for (const char* shape : {"[4]", "[1, 2, 4, 4]", "[3, 1, 4, 4]"}) {
    texts.push_back(document(feature("image", shape), good));
  }
  for (const std::string& text : texts) {
    // Cuts the text short, or the one with the brackets would flood the message.
    EXPECT_FALSE(ParseFeatureDescription(BytesOf(text))) << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace ns_qim::test
