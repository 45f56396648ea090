// The state machine that every backend inherits, on a backend that only counts and scripts.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "network/hnx_network.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

using enum NetworkState;

// Each refusal has a code of its own, so a test can tell which check answered.
constexpr StateCodes kCodes{.initWithoutSession = Code(0xA1A1FF00),
                            .initWhileBusy = Code(0xA2A2FF00),
                            .initAfterFailure = Code(0xA3A3FF00),
                            .runWithoutSession = Code(0xB1B1FF00),
                            .runWhileBusy = Code(0xB2B2FF00),
                            .runAfterFailure = Code(0xB3B3FF00)};
constexpr ErrorCode kLoadRefused = Code(0xC1C1FF00);
constexpr ErrorCode kRunRefused = Code(0xC2C2FF00);

// Counts the calls that get past the base's checks. Init and Run are not overridden here, so the
// tests exercise the base's own versions, and a count that stays at 0 shows that a call was
// refused before it reached the backend.
struct Counted : HNXNetwork {
  using HNXNetwork::RunResult;

  Counted() : HNXNetwork(kCodes) {}

  bool HasSession() const override { return session; }
  ErrorCode Load() override {
    ++loads;
    duringLoad();
    return loadResult;
  }
  RunResult Execute(const TensorMap& /*callerInputs*/) override {
    // Counted before the hook is called, so a hook finds its own run already included and can
    // recognise a nested one.
    ++runs;
    duringRun();
    return runResult;
  }

  bool session = true;
  ErrorCode loadResult = kSuccess;
  RunResult runResult;
  std::function<void()> duringLoad = [] {};
  std::function<void()> duringRun = [] {};
  int loads = 0;
  int runs = 0;
};

TEST(NetworkBase, EachStateAnswersInitAndRunAsTheTableSays) {
  // One call on a fresh network: the state it starts from, the call, the code expected, and the
  // state and count it must leave behind.
  const struct Row {
    const char* name;
    NetworkState before;
    bool run;  // Else Init.
    ErrorCode code;
    NetworkState after;
    int calls;  // Of Load or Execute.
    // The row with Code(0x00010000) scripts a failure whose low 16 bits are zero, so a test of
    // those bits alone would take it for a success.
    ErrorCode loadResult = kSuccess;
    bool session = true;
    // The second member makes a failure final: {kRunRefused} leaves the network READY, while
    // {kRunRefused, true} moves it to FAILED.
    Counted::RunResult runResult = {};
  } rows[] = {
      {"a load that works", NOT_LOADED, false, kSuccess, READY, 1},
      {"a load that fails", NOT_LOADED, false, kLoadRefused, FAILED, 1, kLoadRefused},
      {"a load that fails in its high bits", NOT_LOADED, false, Code(0x00010000), FAILED, 1,
       Code(0x00010000)},
      {"init when ready", READY, false, kSuccess, READY, 0},
      {"init while busy", BUSY, false, kCodes.initWhileBusy, BUSY, 0},
      {"init after a failure", FAILED, false, kCodes.initAfterFailure, FAILED, 0},
      {"init without a session", NOT_LOADED, false, kCodes.initWithoutSession, NOT_LOADED, 0,
       kSuccess, false},
      {"run while loading", NOT_LOADED, true, kStillLoading, NOT_LOADED, 0},
      {"a run that works", READY, true, kSuccess, READY, 1},
      {"a run that is refused", READY, true, kRunRefused, READY, 1, kSuccess, true, {kRunRefused}},
      {"a run that fails for good",
       READY,
       true,
       kRunRefused,
       FAILED,
       1,
       kSuccess,
       true,
       {kRunRefused, true}},
      {"run while busy", BUSY, true, kCodes.runWhileBusy, BUSY, 0},
      {"run after a failure", FAILED, true, kCodes.runAfterFailure, FAILED, 0},
      {"run without a session", READY, true, kCodes.runWithoutSession, READY, 0, kSuccess, false},
  };
  for (const Row& row : rows) {
    Counted network;
    // The state is set directly, so a row can start out BUSY without a second thread.
    network.state = row.before;
    network.session = row.session;
    network.loadResult = row.loadResult;
    network.runResult = row.runResult;
    EXPECT_CODE(row.run ? network.Run({}) : network.Init(), row.code) << row.name;
    EXPECT_EQ(network.state, row.after) << row.name;
    EXPECT_EQ(row.run ? network.runs : network.loads, row.calls) << row.name;
    // Readiness follows the state alone: in the last row the network has no session and still
    // counts as ready.
    EXPECT_EQ(network.IsReady(), row.after == READY) << row.name;
  }
}

// A run during the load must hear that the model is still loading, not that it is busy.
TEST(NetworkBase, ALoadLeavesTheNetworkNotLoadedUntilItEnds) {
  Counted network;
  // The hook calls back on the thread that is inside Init, so the base must not hold a
  // non-recursive lock while it loads.
  network.duringLoad = [&] {
    EXPECT_EQ(network.state, NOT_LOADED);
    EXPECT_CODE(network.Run({}), kStillLoading);
  };
  EXPECT_CODE(network.Init(), kSuccess);
  EXPECT_EQ(network.runs, 0);
}

TEST(NetworkBase, ARunThatMeetsAnotherAnswersBusyAndTouchesNothing) {
  Counted network;
  network.state = READY;
  network.duringRun = [&] {
    // Without this return, a base that let the nested run through would recurse until the stack
    // ran out, instead of failing the checks below.
    if (network.runs > 1) return;  // Only a network that is not busy would come here.
    EXPECT_FALSE(network.IsReady());
    EXPECT_CODE(network.Run({}), kCodes.runWhileBusy);
    // Init comes after the refused Run and must still find the network busy, so a refusal may not
    // reset the state that the outer run has set.
    EXPECT_CODE(network.Init(), kCodes.initWhileBusy);
  };
  EXPECT_CODE(network.Run({}), kSuccess);
  EXPECT_EQ(network.runs, 1);
  EXPECT_EQ(network.loads, 0);
  EXPECT_EQ(network.state, READY);
}

TEST(NetworkBase, AnExceptionPassesOnAndNeverLeavesTheNetworkBusyOrLoading) {
  Counted network;
  network.duringRun = [] { throw std::logic_error("run"); };
  network.state = READY;
  EXPECT_THROW(network.Run({}), std::logic_error);
  // An exception from a run is not final: the network goes back to READY and can be run again.
  EXPECT_EQ(network.state, READY);

  network.duringLoad = [] { throw std::logic_error("load"); };
  // From READY, Init would return success without loading, and the hook would not be reached.
  network.state = NOT_LOADED;
  EXPECT_THROW(network.Init(), std::logic_error);
  EXPECT_EQ(network.state, FAILED);
  EXPECT_CODE(network.Init(), kCodes.initAfterFailure);
  // An exception from a load is final. The second Init is refused without another attempt, so the
  // count stays at 1.
  EXPECT_EQ(network.loads, 1);
}

}  // namespace
}  // namespace ns_qim::test
