// Networks exported from PyTorch, packed as users pack them and run through the public interface:
// each method hands on what PyTorch computed. method_networks.py builds the models and answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/runtime/cases/closeness.h"
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using BackendFlag::COREML;

std::vector<float> FloatFixture(const std::string& name) {
  const Bytes bytes = Fixture(name);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A BGRA frame of the fixture's pixels.
void Paint(Image& image, const std::string& fixture) {
  const Bytes pixels = Fixture(fixture);
  const size_t row = static_cast<size_t>(image.frame.width) * 4;
  ASSERT_EQ(pixels.size(), row * image.frame.height) << fixture;
  for (int32_t y = 0; y < image.frame.height; ++y) {
    std::copy_n(pixels.begin() + y * row, row, image.Pixel(0, y));
  }
}

struct PyTorchNetwork : testing::Test {
  Sandbox sandbox;
  Host host;
};

struct GestureNetwork : PyTorchNetwork, testing::WithParamInterface<const char*> {};

// As exported today, and converted down to opset 8 as older model collections hold it.
TEST_P(GestureNetwork, ClassifiesAGestureAsPyTorchDoes) {
  constexpr MethodId kId = QIM_METHOD_GestureClassification;
  sandbox.InstallCompiledModel("gesture_cls", "", Fixture(GetParam()));
  Image image(96, 96);
  Paint(image, "gesture_frame");
  const std::vector<float> expected = FloatFixture("gesture_expected");
  Buffer<float> scores(expected.size());

  ASSERT_CODE(host.CreateAndWait(kId, COREML), 0);
  ASSERT_CODE(host.Bind(kId, {&image.frame, &scores.desc}), 0);
  ASSERT_CODE(host->RunMethod(kId), 0);
  EXPECT_EQ(DescribeDifference(scores.values, expected), "");
}

INSTANTIATE_TEST_SUITE_P(Exports, GestureNetwork,
                         testing::Values("gesture_cls", "gesture_cls_opset8"));

// Written as quantized nodes rather than exported: the scores must be the very integers that the
// fixture's reference rounds to, each dequantized.
TEST_F(PyTorchNetwork, ClassifiesAGestureWithAQuantizedNetwork) {
  constexpr MethodId kId = QIM_METHOD_GestureClassification;
  sandbox.InstallCompiledModel("gesture_cls", "", Fixture("quantized_cls"));
  Image image(96, 96);
  Paint(image, "quantized_frame");
  const std::vector<float> expected = FloatFixture("quantized_expected");
  Buffer<float> scores(expected.size());

  ASSERT_CODE(host.CreateAndWait(kId, COREML), 0);
  ASSERT_CODE(host.Bind(kId, {&image.frame, &scores.desc}), 0);
  ASSERT_CODE(host->RunMethod(kId), 0);
  EXPECT_EQ(DescribeDifference(scores.values, expected), "");
}

TEST_F(PyTorchNetwork, SegmentsAPortraitAsPyTorchDoes) {
  constexpr MethodId kId = QIM_METHOD_BackgroundReplacement;
  constexpr int kWidth = 256, kHeight = 144;
  // Where a pixel's value lies near a level, 1e-4 of the range may move it to the next one.
  constexpr float kLevelsApart = 1.03f;
  sandbox.InstallCompiledModel("bgr_mac", "200.0", Fixture("bgr_mac"));
  Image image(kWidth, kHeight);
  Paint(image, "portrait_frame");
  const std::vector<float> expected = FloatFixture("portrait_mask");  // From 0 to 255.
  Buffer<uint8_t> mask(kWidth * kHeight);
  float probability = -1;

  // The tier also tries its temporal model, which is not installed.
  ASSERT_CODE(host.CreateAndWait(kId, COREML | QualityFlag::STANDARD, 2), 0);
  ASSERT_CODE(host.Bind(kId, {&image.frame, &mask.desc, nullptr, &probability}), 0);
  ASSERT_CODE(host->RunMethod(kId), 0);

  int wrong = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::abs(mask.values[i] - expected[i]) > kLevelsApart) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "pixel " << i % kWidth << ", " << i / kWidth << " is "
                                         << int{mask.values[i]} << " instead of " << expected[i];
      if (++wrong == 5) break;
    }
  }
  EXPECT_EQ(DescribeDifference({&probability, 1}, FloatFixture("portrait_probability")), "");
}

// Each row's model is installed as the method's, with the visemes it is fed and PyTorch's answers
// beside it under the same name.
struct LipSyncRow {
  const char* model;
  const char* why;
};

const LipSyncRow kLipSyncRows[] = {
    {"lip_sync", "one step of an LSTM"},
    // Loud and quiet steps in turn take the two branches of an If that the graph computes.
    {"lip_sync_gated", "an LSTM behind a gate on the input's loudness"},
};

class LipSyncNetwork : public PyTorchNetwork, public testing::WithParamInterface<LipSyncRow> {};

TEST_P(LipSyncNetwork, CarriesALipSyncStateAsPyTorchDoes) {
  constexpr MethodId kId = QIM_METHOD_LipSync;
  constexpr size_t kVisemes = 15, kBlendShapes = 14;
  const std::string model = GetParam().model;
  sandbox.InstallCompiledModel("lip_sync", "", Fixture(model));
  const std::vector<float> visemes = FloatFixture(model + "_visemes");
  const std::vector<float> expected = FloatFixture(model + "_expected");
  ASSERT_EQ(visemes.size() / kVisemes, expected.size() / kBlendShapes);
  Buffer<float> viseme(kVisemes);
  Buffer<float> bs(kBlendShapes);

  ASSERT_CODE(host->CreateMethod(kId, COREML), 0);
  ASSERT_CODE(host.Bind(kId, {&viseme.desc, &bs.desc}), 0);
  for (size_t step = 0; step < visemes.size() / kVisemes; ++step) {
    std::copy_n(visemes.data() + step * kVisemes, kVisemes, viseme.values.begin());
    ASSERT_CODE(host->RunMethod(kId), 0) << model << ", step " << step;
    const std::span<const float> stepExpected(expected.data() + step * kBlendShapes, kBlendShapes);
    EXPECT_EQ(DescribeDifference(bs.values, stepExpected), "") << model << ", step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, LipSyncNetwork, testing::ValuesIn(kLipSyncRows),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace
}  // namespace ns_qim::test
