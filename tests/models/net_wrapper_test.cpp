/*
 * Drives a NetWrapper over one or two scripted networks and checks which of them answers a run,
 * what is logged, and which outputs are handed out. A Scripted network takes its load and run
 * results from fields, and calls one hook inside its load and another after its Init, so a test
 * can act at moments that a caller normally cannot reach. The holder has to be initialised before
 * it runs anything.
 */
#include "models/net_wrapper.h"

#include <gmock/gmock.h>

#include <functional>
#include <stdexcept>

#include "tests/support/codes.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

using enum TensorType;
using testing::ElementsAre;

// Holders with a secondary network cannot be had from the zoo, so these tests script their own.
struct Scripted : HNXNetwork {
  // These six codes differ from the results that the tests script, so a refusal by the base's
  // state checks cannot pass for a scripted answer.
  Scripted() : HNXNetwork({-31, -32, -33, -34, -35, -36}) {}

  // The base's Init, and then the hook, which finds the state that the load left.
  ErrorCode Init() override {
    const ErrorCode result = HNXNetwork::Init();
    afterInit();
    return result;
  }
  ErrorCode Load() override {
    duringLoad();
    return loadResult;
  }
  // Only the code is set, so a failing run counts as a refusal and leaves the network ready for
  // the next one.
  RunResult Execute(const TensorMap& /*given*/) override { return {runResult}; }

  ErrorCode loadResult = kSuccess;
  ErrorCode runResult = kSuccess;
  // The hooks start as empty lambdas because calling an empty std::function throws
  // std::bad_function_call.
  std::function<void()> duringLoad = [] {};
  std::function<void()> afterInit = [] {};
};

std::unique_ptr<Scripted> Network(const char* name, ErrorCode loadResult, ErrorCode runResult) {
  auto network = std::make_unique<Scripted>();
  network->modelName = name;
  network->backendName = "B;";
  network->errorText = "why";
  network->loadResult = loadResult;
  network->runResult = runResult;
  return network;
}

TEST(NetWrapper, RunsTheSecondaryNetworkIfItLoadedAndThePrimaryOtherwise) {
  constexpr ErrorCode kRanCpu = 0x10000, kRanGpu = 0x20000;
  // Init reports how the secondary network loaded. In the second row it returns -7, although the
  // primary has loaded and the next Run reaches it.
  const struct {
    ErrorCode cpuLoad, gpuLoad, init, run;
    const char *cpuLine, *gpuLine;
  } rows[] = {
      {0, 0, 0, kRanGpu, "SUC;0;", "SUC;0;"},
      {0, -7, -7, kRanCpu, "SUC;0;", "ERROR;-7;why"},
      {-5, 0, 0, kRanGpu, "ERROR;-5;why", "SUC;0;"},
      {-5, -7, -7, kLoadFailed, "ERROR;-5;why", "ERROR;-7;why"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "loads " << row.cpuLoad << ", " << row.gpuLoad);
    Host host;
    NetWrapper holder(0, Network("cpu", row.cpuLoad, kRanCpu),
                      Network("gpu", row.gpuLoad, kRanGpu));
    EXPECT_CODE(holder.Run(), -13);
    EXPECT_CODE(holder.Init(), row.init);
    EXPECT_CODE(holder.Run(), row.run);
    // Each failure is followed by a line that gives its code in hexadecimal.
    std::vector<std::string> expected{"ModelName=cpu(B;)&ModelInit=START;0;",
                                      std::string("ModelName=cpu(B;)&ModelInit=") + row.cpuLine};
    // The code is printed as 32 bits, so -5 becomes 2^32 - 5 = 0xFFFFFFFB, and -7 below becomes
    // 0xFFFFFFF9.
    if (row.cpuLoad)
      expected.push_back("ModelName=cpu(B;)&ModelInitFailure=0xFFFFFFFB&Tried=nothing");
    expected.push_back("ModelName=gpu(B;)&ModelInit=START;0;");
    // The secondary's result goes under ModelInitRet, while the primary's goes under ModelInit.
    expected.push_back(std::string("ModelName=gpu(B;)&ModelInitRet=") + row.gpuLine);
    if (row.gpuLoad)
      expected.push_back("ModelName=gpu(B;)&ModelInitFailure=0xFFFFFFF9&Tried=nothing");
    // The whole log is compared, in order, so neither call of Run may add a line to it.
    EXPECT_EQ(host.Log(), expected);
  }
}

TEST(NetWrapper, RunsFromTheMomentItIsReady) {
  auto network = Network("cpu", 0, 0);
  Scripted& script = *network;
  NetWrapper holder(0, std::move(network), nullptr);
  ErrorCode early = -1;
  // The hook runs before holder.Init() has returned. If early is still -1, the hook was not
  // called; -2 means that the holder was not ready yet.
  script.afterInit = [&] { early = holder.IsReady() ? holder.Run() : -2; };
  holder.Init();
  EXPECT_CODE(early, 0);
}

TEST(NetWrapper, ALoadThatThrowsHasFailed) {
  auto network = Network("cpu", 0, 0);
  network->duringLoad = [] { throw std::runtime_error("late"); };
  NetWrapper holder(0, std::move(network), nullptr);
  // The network's own Init passes the exception on; the holder turns it into a code.
  EXPECT_EQ(KindOf(holder.Init()), ErrorKind::BAD_STATE);
  EXPECT_FALSE(holder.IsReady());
  EXPECT_CODE(holder.Run(), 0xFF6FFFF6);
}

TEST(NetWrapper, HandsOutTheOutputsOfTheLastSuccessfulRun) {
  std::vector<uint8_t> bytes{0, 255, 51};
  auto network = Network("cpu", 0, 0);
  Scripted& script = *network;
  script.outputs = {{"bytes", {U8, bytes.data(), 3}},
                    {"halves", {F16, bytes.data(), 1}},
                    {"object", {PIXEL_BUFFER, bytes.data(), 8}},
                    {"empty", {F32, nullptr, 0}}};
  NetWrapper holder(0, std::move(network), nullptr);
  holder.Init();
  ASSERT_CODE(holder.Run(), 0);
  // The failed run must not replace what the holder kept: all three floats are still expected
  // below, not one.
  script.outputs["bytes"].count = 1;
  script.runResult = -2;
  ASSERT_CODE(holder.Run(), -2);

  std::vector<float> floats;
  EXPECT_CODE(holder.GetOutputFloats("bytes", floats), 0);
  EXPECT_CODE(holder.GetOutputFloats("other", floats), 0xFF25FFC0);
  EXPECT_CODE(holder.GetOutputFloats("empty", floats), 0xFF37FFBF);
  EXPECT_EQ(KindOf(holder.GetOutputFloats("halves", floats)), ErrorKind::TYPE_MISMATCH);
  EXPECT_EQ(KindOf(holder.GetOutputFloats("object", floats)), ErrorKind::TYPE_MISMATCH);
  // The bytes are divided by 255, so 51 gives 0.2. The refused calls after the first leave the
  // vector as it was.
  EXPECT_THAT(floats, ElementsAre(0.0f, 1.0f, 0.2f));

  Buffer<uint8_t> tooLong(4, 9);
  EXPECT_CODE(holder.CopyOutputTensor("other", &tooLong.desc), 0xFF18FFC0);
  EXPECT_CODE(holder.CopyOutputTensor("empty", &tooLong.desc), 0xFF0AFFBF);
  // The destination has 4 elements and the output 3. The answer is 0 and yet nothing is written,
  // so a zero code alone does not prove that a copy was made.
  EXPECT_CODE(holder.CopyOutputTensor("bytes", &tooLong.desc), 0);
  EXPECT_TRUE(tooLong.All(9));
}

}  // namespace
}  // namespace ns_qim::test
