// Face landmarks, gestures, hand detection and hand landmarks.
#include <gmock/gmock.h>

#include <deque>

#include "tests/methods/numbered_outputs.h"
#include "tests/support/codes.h"
#include "tests/support/held_load.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

using BackendFlag::COREML;

// One row of the parameter table. The tests compare whole error codes, and these two differ from
// method to method, so each row brings its own.
struct Method {
  MethodId id;
  const char* model;
  int outputs;
  uint32_t notBound;
  uint32_t tooManyItems;
};

// The order matters: the BackgroundLoader suite takes the rows from the second on, so face
// landmarks must stay first.
constexpr Method kMethods[] = {
    {QIM_METHOD_FaceLandmark, "flm", 5, 0xFFC6FFBF, 0xFF6DFFBA},
    {QIM_METHOD_GestureClassification, "gesture_cls", 1, 0xFFD5FFBF, 0xFFBBFFBA},
    {QIM_METHOD_HandDetection, "hd", 3, 0xFFEDFFBF, 0xFFCCFFBA},
    {QIM_METHOD_HandLandmark, "hlm", 2, 0xFFEBFFBF, 0xFFCEFFBA},
};

constexpr float kUntouched = -1;
constexpr uint8_t kRed = 77;

// A frame and one output for each of a method's positions.
struct Bindings {
  // The frame is already in the list, by its member initializer, when this body appends the
  // outputs, so output k lands at position k. It has room for k + 1 floats, the length of
  // NumberedOutput(k, ...).
  explicit Bindings(int outputCount) {
    image.Pixel(0, 0)[2] = kRed;
    for (int k = 1; k <= outputCount; ++k) {
      pointers.push_back(&outputs.emplace_back(k + 1, kUntouched).desc);
    }
  }
  bool AllAre(float value) const {
    return std::ranges::all_of(outputs, [=](const auto& output) { return output.All(value); });
  }

  Image image{2, 2};
  // A deque, because growing at the end and popping the front leave the addresses of the other
  // elements alone, and the list of pointers refers to them.
  std::deque<Buffer<float>> outputs;
  std::vector<void*> pointers{&image.frame};
};

struct ImageMethod : testing::TestWithParam<Method> {
  ImageMethod() { sandbox.InstallCompiledModel(GetParam().model, "", Fixture(GetParam().model)); }

  const MethodId id = GetParam().id;
  HeldLoad sandbox;
  Bindings io{GetParam().outputs};
  Host host;
};

struct BackgroundLoader : ImageMethod {};

const auto kModelName = [](const auto& info) { return info.param.model; };
INSTANTIATE_TEST_SUITE_P(, ImageMethod, testing::ValuesIn(kMethods), kModelName);
INSTANTIATE_TEST_SUITE_P(, BackgroundLoader, testing::ValuesIn(kMethods + 1, std::end(kMethods)),
                         kModelName);

TEST_P(ImageMethod, WritesEachOutputToItsPosition) {
  sandbox.Release();
  ASSERT_CODE(host.CreateAndWait(id, COREML), 0);
  EXPECT_CODE(host->RunMethod(id), GetParam().notBound);
  EXPECT_CODE(host.Bind(id, {&io.image.frame}), 0);
  EXPECT_CODE(host->RunMethod(id), GetParam().notBound);

  io.pointers.push_back(nullptr);
  EXPECT_CODE(host.Bind(id, io.pointers), GetParam().tooManyItems);  // The rest is bound.
  io.outputs[0].desc = {};                                           // The method has a copy.
  ASSERT_CODE(host->RunMethod(id), 0);
  for (int k = 1; k <= GetParam().outputs; ++k) {
    // With a red of 77, position 1 holds 1077 and 1078, and position 2 holds 2077 to 2079, so a
    // value gives away both its position and its index.
    EXPECT_EQ(io.outputs[k - 1].values, NumberedOutput(k, kRed)) << "position " << k;
  }
}

TEST_P(ImageMethod, RefusesAMainOutputThatDoesNotMatchButSkipsSideOutputs) {
  sandbox.Release();
  ASSERT_CODE(host.CreateAndWait(id, COREML), 0);
  const auto runWith = [&](TensorType type, uint32_t count) {
    io.outputs[0].desc = {type, io.outputs[0].values.data(), count};
    // Binds anew for every case, since the method works from the copy of the descriptor that it
    // took at binding.
    host.Bind(id, io.pointers);
    return host->RunMethod(id);
  };
  EXPECT_CODE(runWith(TensorType::F32, 1), 0xFFB8FFBD);
  EXPECT_CODE(runWith(TensorType::U8, 2), 0xFFB3FFBB);
  EXPECT_TRUE(io.AllAre(kUntouched));

  // Room for one value is too little for any side output, the shortest of which has three. The
  // next call gives output 1 its count of 2 back, and a type of UNSET is accepted there.
  for (auto& output : io.outputs) output.desc.count = 1;
  EXPECT_CODE(runWith(TensorType::UNSET, 2), 0);
  EXPECT_EQ(io.outputs[0].values, NumberedOutput(1, kRed));
  // Leaves just the side outputs to check. For a method with a single output the list is then
  // empty and the check passes trivially.
  io.outputs.pop_front();
  EXPECT_TRUE(io.AllAre(kUntouched));
}

TEST_P(BackgroundLoader, AnswersWithZerosWhileLoading) {
  EXPECT_CODE(host->CreateMethod(id, COREML), 0);
  EXPECT_CODE(host.Bind(id, io.pointers), 0);
  EXPECT_CODE(host->RunMethod(id), 0);
  EXPECT_TRUE(io.AllAre(0));

  // Each run must succeed, before and after the network arrives. The loop ends at the first result
  // that is not all zeros, and the expected one starts at 1077.
  sandbox.Release();
  while (io.outputs[0].All(0)) ASSERT_CODE(host->RunMethod(id), 0);
  EXPECT_EQ(io.outputs[0].values, NumberedOutput(1, kRed));
}

TEST_P(BackgroundLoader, ReportsAFailedLoadBesideItsZeros) {
  // Replaces the model that the fixture's constructor installed. This has to happen before the
  // release, while the load is still held.
  sandbox.InstallCompiledModel(GetParam().model, "",
                               MakeContainer(ModelFileType::CORE_ML, {1, 2, 3}, {4}));
  sandbox.Release();
  // Creation succeeds although the load fails; the failure shows in the log and in the code of the
  // run.
  ASSERT_CODE(host.CreateAndWait(id, COREML), 0);
  EXPECT_THAT(host.Log(),
              testing::Contains(testing::EndsWith(
                  "(COREML;)&ModelInit=ERROR;-4129024;the feature description is not valid")));
  host.Bind(id, io.pointers);
  EXPECT_CODE(host->RunMethod(id), 0xFF6FFFF6);
  EXPECT_TRUE(io.AllAre(0));
}

TEST(Binding, StopsAtTheFirstBadItemAndKeepsThoseBefore) {
  constexpr MethodId id = QIM_METHOD_HandLandmark;
  Sandbox sandbox;
  sandbox.InstallCompiledModel("hlm", "", Fixture("hlm_without_score"));
  Bindings io(2);
  VideoFrame noPlane{};
  TensorDesc noData{};
  Host host;
  ASSERT_CODE(host.CreateAndWait(id, COREML), 0);

  EXPECT_CODE(host->SetMethodIO(id, nullptr, 0), 0);
  // A count with just the top bit set passes like a count of 0, whereas 3 items without an array
  // are refused.
  EXPECT_CODE(host->SetMethodIO(id, nullptr, 0x80000000), 0);
  EXPECT_CODE(host->SetMethodIO(id, nullptr, 3), 0xFEFBFFBF);
  EXPECT_CODE(host.Bind(id, {nullptr}), 0xFEFBFFBF);
  EXPECT_CODE(host.Bind(id, {&io.image.frame, nullptr}), 0xFEE5FFBF);
  EXPECT_CODE(host.Bind(id, {&io.image.frame, &io.outputs[0].desc, &noData}), 0xFEDDFFBF);
  // Stops at the frame, so outputs[1] is not taken either. The run below still uses the frame and
  // the outputs[0] that the calls before this one bound.
  EXPECT_CODE(host.Bind(id, {&noPlane, &io.outputs[1].desc}), 0xFEF3FFBF);

  EXPECT_CODE(host->RunMethod(id), 0xFF18FFC0);  // The model has no "score".
  // Position 1 is copied before the lookup of "score" fails, so it is filled in spite of the
  // error.
  EXPECT_EQ(io.outputs[0].values, NumberedOutput(1, kRed));
}

// Hand detection copies "bboxes" before the "scores" of position 1.
TEST(HandDetection, WritesNoOutputWhenTheModelHasNoBoxes) {
  constexpr MethodId id = QIM_METHOD_HandDetection;
  Sandbox sandbox;
  sandbox.InstallCompiledModel("hd", "", Fixture("hd_without_bboxes"));
  Bindings io(3);
  Host host;
  ASSERT_CODE(host.CreateAndWait(id, COREML), 0);
  ASSERT_CODE(host.Bind(id, io.pointers), 0);

  EXPECT_CODE(host->RunMethod(id), 0xFF18FFC0);
  EXPECT_TRUE(io.AllAre(kUntouched));
}

}  // namespace
}  // namespace ns_qim::test
