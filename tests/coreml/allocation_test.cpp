// A program of its own, because it replaces operator new.
#include <gmock/gmock.h>

#include <new>

#include "coreml/qim_network.h"
#include "tests/coreml/installed_model.h"
#include "tests/support/counted_new.h"

namespace ns_qim::test {
namespace {

// One block of memory serves both as a picture and as floats, and the maps point into the fixture,
// so a run can be repeated without building its inputs anew.
class Allocation : public testing::Test {
 protected:
  Allocation() {
    // A plane of bytes needs 38 of the 152 bytes, so all three can share them.
    frame.planes[0] = frame.planes[1] = frame.planes[2] = pixels.data();
    frame.strides[0] = frame.strides[1] = frame.strides[2] = frame.roiWidth = 19;
    frame.roiHeight = 2;
    frame.pixelFormat = PIXEL_PLANAR3;
  }

  Sandbox sandbox;
  Bytes pixels = Bytes(19 * 2 * sizeof(float));
  VideoFrame frame{};
  TensorMap image{{"input", {TensorType::IMAGE, &frame, 1}}};
  TensorMap array{{"input", {TensorType::F32, pixels.data(), 19 * 2}}};
};

TEST_F(Allocation, NothingAllocatesAfterTheFirstFrame) {
  for (const auto& [fixture, inputs] : {std::pair{"colour", image}, {"images", array}}) {
    const InstalledModel model(sandbox, fixture);
    QIMNetwork network(model.info);
    ASSERT_CODE(network.Init(), kSuccess);
    ASSERT_CODE(network.Run(inputs), kSuccess);
    const int64_t before = Allocations();
    // Judged only after the count is taken, so that this check cannot add allocations to it.
    const ErrorCode result = network.Run(inputs);
    EXPECT_EQ(Allocations() - before, 0) << fixture;
    EXPECT_CODE(result, kSuccess) << fixture;
  }
}

TEST_F(Allocation, RunningOutAnywhereEndsInACodeOrAnExceptionAndLeavesNoCopy) {
  const InstalledModel model(sandbox, "colour");
  ASSERT_CODE(QIMNetwork(model.info).Init(), kSuccess);

  int64_t granted = 0;
  // Each round grants one allocation more than the last, until a load and its run both succeed.
  for (ErrorCode result = kStillLoading; result != kSuccess; ++granted) {
    QIMNetwork network(model.info);
    FailAllocations(granted, INT64_MAX);
    try {
      result = network.Init();
      if (result == kSuccess) result = network.Run(image);
    } catch (const std::bad_alloc&) {
      // Init may have left kSuccess here before Run threw, which would end the loop too early.
      result = kStillLoading;
    }
    // The checks below allocate too.
    StopFailingAllocations();
    ASSERT_THAT(sandbox.StagedCopies(), testing::IsEmpty()) << granted;
    ASSERT_NE(network.state, NetworkState::NOT_LOADED) << granted;
    // A network that became ready must work once memory is back.
    if (network.IsReady()) {
      ASSERT_CODE(network.Run(image), kSuccess) << granted;
    }
  }
  EXPECT_GT(granted, 100);
}

}  // namespace
}  // namespace ns_qim::test
