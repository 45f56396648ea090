// A program of its own, because it replaces operator new.
#include <gmock/gmock.h>

#include <cstdlib>
#include <new>

#include "networks/qim_network.h"
#include "tests/networks/installed_model.h"

namespace {

constexpr int64_t kNever = INT64_MAX;
// Counts the calls of operator new. The call that finds the count at n succeeds only if n is below
// firstToFail.
int64_t allocations = 0;
int64_t firstToFail = kNever;  // Every later one fails too.

// Leaves the allocations of a call out of the count.
template <typename Call>
void Uncounted(Call call) {
  // Only the count is put back afterwards. Allocations inside the call still raise it and can
  // still reach firstToFail, so they can fail like any other. If the call throws, the count stays
  // where it was.
  const int64_t before = allocations;
  call();
  allocations = before;
}

}  // namespace

// The linker sends the calls of OpenCV's Net::setInput and Net::forward here.
void RealSetInput(void*, void*, void*, double, void*) asm("__real_" QIM_SET_INPUT);
// With the linker's wrap option, calls to a symbol go to its __wrap_ name, and __real_ reaches the
// original. The asm labels supply these names, and the void pointers stand for the object and the
// reference arguments, which are passed as addresses.
void RealForward(void*, void*, void*) asm("__real_" QIM_FORWARD);
void SetInput(void*, void*, void*, double, void*) asm("__wrap_" QIM_SET_INPUT);
void Forward(void*, void*, void*) asm("__wrap_" QIM_FORWARD);

void SetInput(void* net, void* blob, void* name, double scale, void* mean) {
  Uncounted([&] { RealSetInput(net, blob, name, scale, mean); });
}
void Forward(void* net, void* blobs, void* names) {
  Uncounted([&] { RealForward(net, blobs, names); });
}

// The default array and nothrow forms end up here as well, so they are counted too.
[[gnu::noinline]] void* operator new(size_t size) {
  void* block = allocations++ < firstToFail ? std::malloc(size) : nullptr;
  return block ? block : throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept { std::free(block); }

// Protocol buffers lose a half-built message, and OpenCV a matrix, when an allocation fails.
extern "C" [[gnu::visibility("default")]] const char* __lsan_default_suppressions() {
  return "leak:libprotobuf\nleak:google::protobuf\nleak:libonnx_proto\nleak:cv::fastMalloc\n";
}

namespace ns_qim::test {
namespace {

class Allocation : public testing::Test {
 protected:
  Allocation() {
    frame.planes[0] = frame.planes[1] = frame.planes[2] = pixels.data();
    frame.strides[0] = frame.strides[1] = frame.strides[2] = frame.roiWidth = 19;
    frame.roiHeight = 2;
    frame.pixelFormat = PIXEL_PLANAR3;
  }

  Sandbox sandbox;
  Bytes pixels = Bytes(19 * 2 * sizeof(float));
  VideoFrame frame{};
  // Holds the address of frame, so it sees the values that the constructor's body fills in later.
  TensorMap image{{"input", {TensorType::IMAGE, &frame, 1}}};
  TensorMap array{{"input", {TensorType::F32, pixels.data(), 19 * 2}}};
};

TEST_F(Allocation, OnlyOpenCvAllocatesAfterTheFirstFrame) {
  for (const auto& [fixture, inputs] : {std::pair{"colour", image}, {"images", array}}) {
    const InstalledModel model(sandbox, fixture);
    QIMNetwork network(model.info);
    ASSERT_CODE(network.Init(), kSuccess);
    ASSERT_CODE(network.Run(inputs), kSuccess);
    const int64_t before = allocations;
    // The code is kept and checked only after the count has been read, because the checks may
    // allocate.
    const ErrorCode result = network.Run(inputs);
    EXPECT_EQ(allocations - before, 0) << fixture;
    EXPECT_CODE(result, kSuccess) << fixture;
  }
}

TEST_F(Allocation, RunningOutAnywhereEndsInACodeOrAnExceptionAndLeavesNoCopy) {
  const InstalledModel model(sandbox, "colour");
  ASSERT_CODE(QIMNetwork(model.info).Init(), kSuccess);  // OpenCV sets itself up on first use.

  int64_t granted = 0;
  // Each round grants one allocation more than the last, from 0 upwards, until both Init and Run
  // succeed. kStillLoading merely serves as a value that is not success.
  for (ErrorCode result = kStillLoading; result != kSuccess; ++granted) {
    QIMNetwork network(model.info);
    // Set after the network is constructed, so the failures begin in Init at the earliest.
    firstToFail = allocations + granted;
    try {
      result = network.Init();
      if (result == kSuccess) result = network.Run(image);
    } catch (const std::bad_alloc&) {
      result = kStillLoading;
    }
    // Memory has to be available again before the assertions, which allocate too.
    firstToFail = kNever;
    ASSERT_THAT(sandbox.StagedCopies(), testing::IsEmpty()) << granted;
    ASSERT_NE(network.state, NetworkState::NOT_LOADED) << granted;
    if (network.IsReady()) {
      // A network that loaded and then ran out of memory during its run must work once there is
      // memory again.
      ASSERT_CODE(network.Run(image), kSuccess) << granted;
    }
  }
  // Shows that the loop really went through many points of failure and did not succeed at once.
  EXPECT_GT(granted, 100);
}

}  // namespace
}  // namespace ns_qim::test
