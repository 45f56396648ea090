/*
 * Pins down what a host can observe of the library: the exact 32-bit codes, the log lines with
 * their order, and silence on stdout and stderr. Tests that get as far as a load declare a Sandbox
 * before the Host, and what they install there decides whether the load succeeds. The codes tell
 * apart an id that is unknown, one that was not created and one whose load failed, so several
 * tests follow one id through create, run and destroy.
 */
#include <gmock/gmock.h>

#include <stdexcept>

#include "tests/api/small_method.h"
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using BackendFlag::COREML;
using testing::ElementsAre;

TEST(Interface, RefusesWhatItDoesNotKnow) {
  EXPECT_CODE(CreateQimInterface(nullptr), 0xFFEEFFBF);
  EXPECT_CODE(DestroyQimInterface(nullptr), 0);

  Host host;
  // STANDARD names a quality but no backend. That has a code of its own and leaves no log line,
  // which is why four creates give the three lines expected below.
  EXPECT_CODE(host->CreateMethod(1, QualityFlag::STANDARD), 0xFFA0FFBA);
  // Id 9 has a name in the log and is refused all the same. The flags are logged as a signed
  // number, so 0x81100004 shows as -2129657852.
  EXPECT_CODE(host->CreateMethod(9, 0x81100004), 0xFF98FFBA);
  EXPECT_CODE(host->CreateMethod(26, 0x81), 0xFF98FFBA);
  EXPECT_CODE(host->CreateMethod(-1, COREML), 0xFF98FFBA);
  EXPECT_CODE(host->RunMethod(9), 0xFF8DFFBA);
  EXPECT_CODE(host->SetMethodIO(9, nullptr, 0), 0xFF75FFBA);
  EXPECT_CODE(host->DestroyMethod(9), 0);
  EXPECT_THAT(host.Log(), ElementsAre("HnxMethodName=9(QIM_METHOD_HandRecognition)&"
                                      "HnxMethodFlag=-2129657852(MKLDNN;TENSOR_RT;SUPREME;)",
                                      "HnxMethodName=26()&HnxMethodFlag=129()",
                                      "HnxMethodName=-1()&HnxMethodFlag=2(COREML;)"));
}

TEST(Interface, HasTheMethodsOfItsArchitecture) {
  Sandbox sandbox;
  Host host;
  std::vector<int> known;
  for (int id = 0; id <= 25; ++id) {
    // No models are installed, so a create may well fail; a method counts as known by any answer
    // except the code for an unknown id.
    if (Hex(host->CreateMethod(id, COREML)) != "0xFF98FFBA") known.push_back(id);
  }
#if defined(__aarch64__)
  EXPECT_THAT(known, ElementsAre(1, 2, 5, 6, 7, 8, 10, 16, 21, 22, 23, 24, 25));
#else
  EXPECT_THAT(known, ElementsAre(1, 2, 5, 6, 7, 8));
#endif
  EXPECT_CODE(host->DestroyAllMethods(), 0);
  for (const int id : known) EXPECT_CODE(host->RunMethod(id), 0xFF8DFFBA) << id;
}

TEST(Interface, KeepsAMethodWhoseLoadFailedUntilItIsDestroyed) {
  constexpr MethodId id = QIM_METHOD_FaceLandmark;
  Sandbox sandbox;
  Image image(2, 2);
  Buffer<float> landmarks(2);
  Host host;
  EXPECT_CODE(host->CreateMethod(id, COREML), 0xFFD9FFF6);
  // The failed method still holds its id, so this create answers 0 without a second load, and the
  // log shows one create line, not two.
  EXPECT_CODE(host->CreateMethod(id, COREML), 0);
  EXPECT_THAT(
      host.Log(),
      ElementsAre("HnxMethodName=2(QIM_METHOD_FaceLandmark)&HnxMethodFlag=2(COREML;)",
                  "ModelName=null(null)&ModelInit=ERROR;-1;cpu gpu both is null",
                  testing::StartsWith("ModelName=FACE_LANDMARK_MODEL(COREML;)&ModelInitFailure=")));
  host.Bind(id, {&image.frame, &landmarks.desc});
  EXPECT_CODE(host->RunMethod(id), 0xFF6FFFF6);
  EXPECT_CODE(host->DestroyMethod(id), 0);
  EXPECT_CODE(host->CreateMethod(id, COREML), 0xFFD9FFF6);
}

TEST(Interface, LogsEachLoadWithItsBackendAlone) {
  Sandbox sandbox;
  sandbox.InstallCompiledModel("gesture_cls", "", Fixture("gesture_cls"));
  Host host;
  host.CreateAndWait(QIM_METHOD_GestureClassification, COREML | QualityFlag::STANDARD);
  EXPECT_THAT(host.Log(),
              ElementsAre("HnxMethodName=8(QIM_METHOD_GestureClassification)&HnxMethodFlag=131074("
                          "COREML;STANDARD;)",
                          "ModelName=GESTURE_CLASSIFICATION_MODEL(COREML;)&ModelInit=START;0;",
                          "ModelName=GESTURE_CLASSIFICATION_MODEL(COREML;)&ModelInit=SUC;0;"));
}

TEST(Interface, OutlivesALogCallbackThatThrows) {
  Sandbox sandbox;
  Host host;
  const LogCallback throwing = [](const char*) { throw std::runtime_error("logger"); };
  QimSpecialFeature(QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(throwing), nullptr);
  EXPECT_CODE(host->CreateMethod(QIM_METHOD_HandDetection, COREML), 0);
  EXPECT_CODE(host->CreateMethod(QIM_METHOD_LipSync, COREML), 0xFFD9FFF6);
}

TEST(Interface, PrintsNothingWhetherModelsAreSoundOrNot) {
  Sandbox sandbox;
  // A graph that gets as far as the runtime, which has no such operator.
  sandbox.InstallCompiledModel("flm", "", Fixture("unknown_operator"));
  sandbox.InstallResource("landmark_weights.bin", BytesOf("too short"));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::string> results;
  for (const MethodFlags backend : Backends()) {
    InstallSmallModels(sandbox, backend);
    Host host;
    SmallMethod method(host.Interface(), QIM_METHOD_BackgroundReplacement, backend);
    method.Create();
    results.push_back(Hex(method.RunWhenLoaded()));
    results.push_back(Hex(host->CreateMethod(QIM_METHOD_FaceLandmark, backend)));
  }
  // Both captures end before the results are compared, since a failure message printed during a
  // capture would be swallowed.
  EXPECT_EQ(testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout(), "");
  std::vector<std::string> expected{Hex(0), "0xFFC0FF00", Hex(0), "0xFC24FF00"};
  // There are two results for each backend, in the order of Backends(). With COREML alone the list
  // is cut from four to two.
  expected.resize(results.size());
  EXPECT_EQ(results, expected);
}

TEST(SpecialFeature, GivesTheVersionAndOneSlotAndIgnoresTheRest) {
  char version[kVersionBufferSize] = "unset";
  void* slots[2] = {};
  for (const int selector : {1, 2, 13}) EXPECT_CODE(QimSpecialFeature(selector, version, slots), 0);
  EXPECT_STREQ(version, "unset");
  EXPECT_EQ(slots[0], nullptr);
  for (const int selector : {9, 17}) EXPECT_CODE(QimSpecialFeature(selector, nullptr, nullptr), 0);

  QimSpecialFeature(9, version, nullptr);
  EXPECT_STREQ(version, "1.0.0.0");
  // Selector 17 writes through the second pointer; asking twice shows that the same address comes
  // back.
  for (void*& slot : slots) QimSpecialFeature(17, nullptr, &slot);
  EXPECT_NE(slots[0], nullptr);
  EXPECT_EQ(slots[0], slots[1]);
}

}  // namespace
}  // namespace ns_qim::test
