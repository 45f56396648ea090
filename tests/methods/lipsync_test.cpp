/*
 * Runs the LipSync method on fixture networks and checks what it remembers between runs. A test
 * calls Create first, then Step, which sets the first input, binds both tensors again and runs.
 * Binding each time is what brings a changed count to the method.
 */
#include <gmock/gmock.h>

#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

constexpr MethodId kId = QIM_METHOD_LipSync;

struct Lipsync : testing::Test {
  ErrorCode Create(const char* fixture) {
    sandbox.InstallCompiledModel("lip_sync", "", Fixture(fixture));
    return host->CreateMethod(kId, BackendFlag::COREML);
  }
  ErrorCode Step(float firstViseme) {
    viseme.values[0] = firstViseme;
    host.Bind(kId, {&viseme.desc, &bs.desc});
    return host->RunMethod(kId);
  }

  Sandbox sandbox;
  Buffer<float> viseme{15};
  Buffer<float> bs{2, -1};
  Host host;
};

TEST_F(Lipsync, CarriesItsStateFromOneSuccessfulRunToTheNext) {
  ASSERT_CODE(Create("lip_sync"), 0);
  EXPECT_CODE(host->RunMethod(kId), 0xFFDFFFBF);
  EXPECT_CODE(host.Bind(kId, {&viseme.desc, &bs.desc, &bs.desc}), 0xFFC8FFBA);

  EXPECT_CODE(Step(5), 0);
  EXPECT_THAT(bs.values, ElementsAre(0, 0));
  EXPECT_CODE(Step(20), 0);
  EXPECT_THAT(bs.values, ElementsAre(5, 1));

  bs.desc.count = 1;
  EXPECT_CODE(Step(300), 0xFFB8FFBD);
  bs.desc.count = 2;
  viseme.desc.count = 14;
  EXPECT_CODE(Step(300), 0xFF18FF00);
  viseme.desc.count = 15;
  EXPECT_CODE(Step(0), 0);
  // The first value is the sum of the earlier inputs: 0, then 5, then 5 + 20 = 25. Neither refused
  // run with 300 has entered the state.
  EXPECT_THAT(bs.values, ElementsAre(25, 3));
}

TEST_F(Lipsync, RefusesAStateOfAnotherLength) {
  ASSERT_CODE(Create("lip_sync_short_state"), 0);
  EXPECT_CODE(Step(5), 0xFFB7FFBD);
  // The same code again: the refused state was not kept in place of the initial one.
  EXPECT_CODE(Step(5), 0xFFB7FFBD);
  EXPECT_TRUE(bs.All(-1));
}

}  // namespace
}  // namespace ns_qim::test
