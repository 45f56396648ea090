// Described models from their containers to a host's buffers, through the public interface.

#include <random>

#include "tests/graph/loaders/descriptions.h"
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/plain_evaluator.h"

namespace ns_qim::test {
namespace {

using Blob = ReferenceNet::Blob;
using Floats = std::vector<float>;

// Both sizes divide by kCell, with the border of 4 as well: (256 - 8) / 8 = 31 columns and (144 -
// 8) / 8 = 17 rows.
constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 144;
constexpr int32_t kCell = 8;  // Each position of a mask network's output holds 8 x 8 pixels.

// Paints noise below `limit`, and returns the planes that a network receives for it.
Floats Paint(Image& image, uint32_t seed, uint32_t limit, float divisor = 1) {
  std::minstd_rand random(seed);
  Floats planes;
  // Starts at 1 because byte 0 of an ARGB pixel is alpha, which keeps its value. The planes come
  // out whole, one colour after the other, as a shape of {1, 3, height, width} needs them.
  for (int channel = 1; channel <= 3; ++channel) {
    for (size_t i = channel; i < image.bytes.size(); i += 4) {
      image.bytes[i] = random() % limit;
      planes.push_back(static_cast<float>(image.bytes[i]) / divisor);
    }
  }
  return planes;
}

// Between them, the mask networks have every IR layer type. A kernel of 16 in place of 8 leaves the
// border of four pixels that the BASIC tier has.
Blob AddMaskHead(ReferenceNet& net, const Blob& image, int32_t kernel = kCell) {
  // Without pads, a kernel of 16 at stride 8 gives (256 - 16) / 8 + 1 = 31 columns and 17 rows,
  // where a kernel of 8 gives 32 and 18.
  const Blob stem = net.Activate(
      net.Conv(image, 8, {.kernel = {kernel, kernel}, .strides = {kCell, kCell}, .hasBias = true}),
      ACTIVATION_ReLU);
  const Blob depthwise = net.Conv(stem, 8, {.kernel = {3, 3}, .pads = {1, 1}, .groups = 8});
  const Blob residual = net.Activate(net.Sum({stem, depthwise}), ACTIVATION_ReLU);
  const Blob pooled = net.Pool(stem, {.kernel = {3, 3}, .padsBegin = {1, 1}, .padsEnd = {1, 1}});
  const Blob features = net.Concat({residual, pooled});
  net.Output("output", net.Activate(net.Conv(features, kCell * kCell, {}), ACTIVATION_Sigmoid));
  // These are the features before the mask's own convolution, so that a caller can hang a second
  // output on them.
  return features;
}

// The mask has to be the network's output with each position's channels laid out as a cell, and
// with the cells' outermost pixels repeated into the border.
void ExpectMask(const Buffer<uint8_t>& mask, const Floats& output, int32_t border = 0) {
  const int32_t rows = (kHeight - 2 * border) / kCell;
  const int32_t columns = (kWidth - 2 * border) / kCell;
  for (int32_t i = 0; i < kWidth * kHeight; ++i) {
    // With a border of 4, column 0 becomes -4 and is clamped to 0, and column 255 becomes 251 and
    // is clamped to 31 * 8 - 1 = 247.
    const int32_t y = std::clamp(i / kWidth - border, 0, rows * kCell - 1);
    const int32_t x = std::clamp(i % kWidth - border, 0, columns * kCell - 1);
    const int32_t channel = y % kCell * kCell + x % kCell;
    // The output lies channel by channel, then row by row. Without a border, the pixel at x = 9, y
    // = 1 has channel 1 * 8 + 1 = 9 in cell row 0 and column 1, so its index is 9 * 18 * 32 + 1 =
    // 5185.
    const float value = output.at((channel * rows + y / kCell) * columns + x / kCell);
    // A byte is the value truncated, give or take the engine's rounding.
    ASSERT_NEAR(mask.values[i] + 0.5, value * 255, 0.53) << "pixel " << i;
  }
}

struct DescribedMethod : testing::TestWithParam<TensorType> {
  // The seed picks the weights, so two containers of one net can be told apart by their masks.
  Bytes Ir(const ReferenceNet& net, uint32_t seed = 1) const {
    return DescribeAsIr(net, net.Weights(seed), GetParam()).Container();
  }

  static constexpr MethodId kPortrait = QIM_METHOD_BackgroundReplacement;
  // Declared before the host, so that it is set up first and torn down last.
  Sandbox sandbox;
  Host host;
  Image image{kWidth, kHeight, PIXEL_ARGB};
  Buffer<uint8_t> mask{kWidth * kHeight};
};

INSTANTIATE_TEST_SUITE_P(, DescribedMethod, testing::Values(TensorType::F32, TensorType::F16),
                         [](const auto& row) {
                           return row.param == TensorType::F16 ? "f16" : "f32";
                         });

TEST_P(DescribedMethod, BasicSegmentationRunsFromTheResourceAndThenFromANewerDownload) {
  ReferenceNet net;
  AddMaskHead(net, net.Input("input", {1, 3, kHeight, kWidth}), 2 * kCell);
  const NamedValues inputs{{"input", Paint(image, 1, 3)}};
  // One whole life of the method. It is destroyed at the end so that the next call creates it
  // anew, after the other model has been installed. A failed ASSERT leaves only this lambda, not
  // the test.
  const auto expectWeights = [&](uint32_t seed) {
    SCOPED_TRACE(seed);
    ASSERT_CODE(host.CreateAndWait(kPortrait, BackendFlag::MKLDNN | QualityFlag::BASIC), 0);
    ASSERT_CODE(host.Bind(kPortrait, {&image.frame, &mask.desc}), 0);
    ASSERT_CODE(host->RunMethod(kPortrait), 0);
    ExpectMask(mask, Evaluate(net.graph, net.Weights(seed), inputs).at("output"), kCell / 2);
    ASSERT_CODE(host->DestroyMethod(kPortrait), 0);
  };

  sandbox.InstallResource("109.20240610.bin", Ir(net, 1));
  expectWeights(1);
  // Only the download has the weights of seed 2, so the second call passes only if it took the
  // place of the resource.
  sandbox.InstallDownload("vb_basic_base_ov_model", "109.20250101.bin", Ir(net, 2));
  expectWeights(2);
}

TEST_P(DescribedMethod, StandardSegmentationRunsItsBaseAndThenItsTemporalNetwork) {
  const Shape colour{1, 3, kHeight, kWidth};
  ReferenceNet base;
  const Blob pooled =
      base.PoolPlane(AddMaskHead(base, base.Input("input", colour)), POOLING_Average);
  base.Output("human_prob",
              base.Activate(base.Dense(base.Flatten(pooled), 1, false), ACTIVATION_Sigmoid));
  ReferenceNet temporal;
  AddMaskHead(temporal,
              temporal.Concat({temporal.Input("input1", colour), temporal.Input("input2", colour),
                               temporal.Input("input3", {1, 1, kHeight, kWidth})}));
  sandbox.InstallResource("101.20240610.bin", Ir(base));
  sandbox.InstallDownload("vb_standard_affine_ov_model", "102.20250101.bin", Ir(temporal));
  // No sigmoid gives -1, so the value stands out if the run never writes it.
  float probability = -1;
  ASSERT_CODE(host.CreateAndWait(kPortrait, BackendFlag::MKLDNN | QualityFlag::STANDARD, 2), 0);
  ASSERT_CODE(host.Bind(kPortrait, {&image.frame, &mask.desc, nullptr, &probability}), 0);

  const Floats keyframe = Paint(image, 1, 3);
  const NamedValues expected = Evaluate(base.graph, base.Weights(), {{"input", keyframe}});
  ASSERT_GT(expected.at("human_prob")[0], 0.25) << "these weights have to see a person";
  ASSERT_CODE(host->RunMethod(kPortrait), 0);
  ExpectMask(mask, expected.at("output"));
  EXPECT_NEAR(probability, expected.at("human_prob")[0], kEngineTolerance);

  // Noise this faint is no motion, so the next frame is no keyframe.
  NamedValues inputs{{"input1", Paint(image, 2, 3)}, {"input2", keyframe}};
  // The temporal network sees the mask as the first run handed it out, in whole bytes scaled back
  // to 0 to 1, and not the base network's exact output. It has to be copied here, because the next
  // run overwrites the buffer.
  for (const float byte : mask.values) inputs["input3"].push_back(byte / 255);
  ASSERT_CODE(host->RunMethod(kPortrait), 0);
  ExpectMask(mask, Evaluate(temporal.graph, temporal.Weights(), inputs).at("output"));
}

TEST_P(DescribedMethod, GestureClassificationRunsFromItsResourceAlone) {
  constexpr MethodId kGesture = QIM_METHOD_GestureClassification;
  ReferenceNet net;
  const Blob stem = net.Activate(net.Conv(net.Input("input", {1, 3, kHeight, kWidth}), 8,
                                          {.kernel = {5, 5}, .strides = {4, 4}, .hasBias = true}),
                                 ACTIVATION_ReLU6);
  const Blob depthwise = net.Conv(stem, 8, {.kernel = {3, 3}, .pads = {1, 1}, .groups = 8});
  const Blob features =
      net.Concat({net.Sum({stem, net.Activate(depthwise, ACTIVATION_Tanh)}), stem});
  net.Output("output", net.Dense(net.Flatten(net.PoolPlane(features, POOLING_Average)), 10, true));
  const auto container = [&](uint32_t seed) {
    // Only the half precision container gets filler, which its loader has to step over between the
    // chunks.
    const size_t filler = GetParam() == TensorType::F16 ? 16 : 0;
    return DescribeAsYaml(net, net.Weights(seed), GetParam(), filler).Container();
  };
  sandbox.InstallResource("134.20250101.bin", container(1));
  // The download has the later date and other weights, so a method that took it would miss the
  // scores expected for seed 1.
  sandbox.InstallDownload("gesture_classification_model", "134.20990101.bin", container(2));

  // This network gets the full range of bytes, divided by 255, while the mask networks above get
  // the bytes as they are.
  const NamedValues inputs{{"input", Paint(image, 1, 256, 255)}};
  Buffer<float> scores(10);
  ASSERT_CODE(host.CreateAndWait(kGesture, BackendFlag::MKLDNN), 0);
  ASSERT_CODE(host.Bind(kGesture, {&image.frame, &scores.desc}), 0);
  ASSERT_CODE(host->RunMethod(kGesture), 0);
  EXPECT_LT(RelativeError(scores.values, Evaluate(net.graph, net.Weights(1), inputs).at("output")),
            kEngineTolerance);
}

}  // namespace
}  // namespace ns_qim::test
