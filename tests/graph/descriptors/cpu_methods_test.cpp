// The built-in graphs as a host meets them: a weights file in the resources, a method created with
// the MKLDNN bit, and frames in.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "graph/descriptors/landmark_net_descriptor.h"
#include "graph/descriptors/lipsync_net_descriptor.h"
#include "tests/graph/descriptors/lipsync_recurrence.h"
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {
namespace {

struct ImageMethod {
  MethodId id;
  const char* weightsFile;
  std::array<float, 3> mean;
  float std;
};

// Fills a BGRA image with noise below `limit`, and returns the planes that the network should see.
std::vector<float> PaintNoise(Image& image, uint32_t limit, const ImageMethod& method) {
  std::mt19937 random(limit);
  for (uint8_t& byte : image.bytes) byte = random() % limit;
  std::vector<float> planes;
  for (int channel = 0; channel < 3; ++channel) {
    for (int32_t y = 0; y < image.frame.height; ++y) {
      for (int32_t x = 0; x < image.frame.width; ++x) {
        const float value = image.Pixel(x, y)[channel];
        planes.push_back((value - method.mean[channel]) / method.std);
      }
    }
  }
  return planes;
}

class CpuMethods : public testing::Test {
 protected:
  // Each of these methods binds the frame, then its outputs in the order of the graph's.
  void ExpectAgreesWithTheEvaluator(const NetDescriptor& graph, const ImageMethod& method) {
    const std::vector<float> weights = SeededWeights(graph);
    sandbox.InstallResource(method.weightsFile, BytesOf(weights));
    ASSERT_CODE(host.CreateAndWait(method.id, BackendFlag::MKLDNN), kSuccess);

    const InputLayer& input = *graph.inputs.at(0);
    Image image(input.outShape[3], input.outShape[2], PIXEL_BGRA, /*rowPadding=*/12);
    std::deque<Buffer<float>> outputs;
    std::vector<void*> bindings{&image.frame};
    for (const auto& output : graph.outputs) {
      bindings.push_back(&outputs.emplace_back(ElementCount(output->outShape)).desc);
    }
    ASSERT_CODE(host.Bind(method.id, bindings), kSuccess);

    // The second frame would show what the first left behind. It is dark so that, where pixels go
    // in unscaled, they do not drown the biases.
    for (const uint32_t limit : {256, 3}) {
      const NamedValues expected =
          Evaluate(graph, weights, {{input.name, PaintNoise(image, limit, method)}});
      ASSERT_CODE(host->RunMethod(method.id), kSuccess);
      for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string& name = graph.outputs[i]->name;
        EXPECT_LE(RelativeError(outputs[i].values, expected.at(name)), kEngineTolerance)
            << name << ", bytes below " << limit;
      }
    }
  }

  Sandbox sandbox;
  Host host;
};

TEST_F(CpuMethods, FaceLandmarksAgreeWithTheEvaluator) {
  ExpectAgreesWithTheEvaluator(LandmarkNetDescriptor(), {.id = QIM_METHOD_FaceLandmark,
                                                         .weightsFile = "landmark_weights.bin",
                                                         .mean = {103.53F, 116.28F, 123.675F},
                                                         .std = 57.63F});
}

TEST_F(CpuMethods, HandDetectionAgreesWithTheEvaluator) {
  ExpectAgreesWithTheEvaluator(HandDetectionNetDescriptor(),
                               {.id = QIM_METHOD_HandDetection,
                                .weightsFile = "hand_detection_weights.bin",
                                .mean = {0, 0, 0},
                                .std = 1});
}

TEST_F(CpuMethods, HandLandmarksAgreeWithTheEvaluator) {
  ExpectAgreesWithTheEvaluator(HandLandmarkNetDescriptor(),
                               {.id = QIM_METHOD_HandLandmark,
                                .weightsFile = "hand_landmark_weights.bin",
                                .mean = {128, 128, 128},
                                .std = 256});
}

TEST_F(CpuMethods, LipSyncFollowsTheRecurrenceFromRunToRun) {
  const std::vector<float> weights = SeededWeights(LipsyncNetDescriptor());
  sandbox.InstallResource("lipsync_weights.bin", BytesOf(weights));
  ASSERT_CODE(host->CreateMethod(QIM_METHOD_LipSync, BackendFlag::MKLDNN), kSuccess);
  Buffer<float> viseme(15);
  Buffer<float> bs(14);
  ASSERT_CODE(host.Bind(QIM_METHOD_LipSync, {&viseme.desc, &bs.desc}), kSuccess);

  LipsyncRecurrence recurrence(weights);
  for (uint32_t step = 0; step < 30; ++step) {
    std::ranges::copy(SeededValues(15, step), viseme.values.begin());
    ASSERT_CODE(host->RunMethod(QIM_METHOD_LipSync), kSuccess);
    ASSERT_LE(RelativeError(bs.values, recurrence.Step(viseme.values)), kEngineTolerance)
        << "step " << step;
  }
}

TEST_F(CpuMethods, AWeightsFileOfTheWrongSizeIsRefused) {
  constexpr size_t kBytes = 1'252'536;
  // A quarter is the size at which the count of bytes equals the count of floats needed.
  for (const size_t size : {kBytes - 4, kBytes + 4, kBytes / 4}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    sandbox.InstallResource("lipsync_weights.bin", Bytes(size));
    EXPECT_CODE(host->CreateMethod(QIM_METHOD_LipSync, BackendFlag::MKLDNN), 0xFC24FF00);
    host->DestroyAllMethods();
  }
}

}  // namespace
}  // namespace ns_qim::test
