// The shared library in a process that uses protocol buffers and ONNX's messages itself.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "qimFramework.h"
#include "tests/support/codes.h"

// GCC 12's sanitizer takes a loaded library's thread-local block for one with an old glibc header
// if it happens to lie 16 bytes into a page, and its leak check then crashes on the bounds it has
// read.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

// One host here exits with a load thread of the library at work, which nobody joins.
extern "C" [[gnu::visibility("default")]] const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace ns_qim::test {
namespace {

ptrdiff_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

void UseLibrary(qimInterface& library) {
  EXPECT_CODE(library.CreateMethod(QIM_METHOD_FaceLandmark, BackendFlag::COREML), 0xFFC0FF00);

  uint8_t pixels[] = {1, 2, 3, 99, 1, 2, 3, 99, 1, 2, 3, 99, 1, 2, 3, 99};
  VideoFrame frame{};
  frame.planes[0] = pixels;
  frame.width = frame.height = frame.roiWidth = frame.roiHeight = 2;
  frame.strides[0] = 8;
  frame.pixelFormat = PIXEL_BGRA;
  float sum = 0;
  TensorDesc output{TensorType::F32, &sum, 1};
  const DataItem items[] = {{0, &frame}, {0, &output}};

  constexpr MethodId kId = QIM_METHOD_GestureClassification;
  ASSERT_CODE(library.CreateMethod(kId, BackendFlag::COREML), kSuccess);
  ASSERT_CODE(library.SetMethodIO(kId, items, 2), kSuccess);
  for (int tries = 0; sum == 0 && tries < 60'000; ++tries) {
    ASSERT_CODE(library.RunMethod(kId), kSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sum, 24);
}

TEST(Neighbours, LoadingUsingAndUnloadingLeavesTheHostsLibrariesAlone) {
  // Registered first, so it runs after the library's own exit handlers.
  std::atexit([] {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    if (!pool->FindMessageTypeByName("onnx.ModelProto")) std::_Exit(EXIT_FAILURE);
  });
  setenv("XDG_DATA_HOME", QIM_DATA_HOME, 1);
  onnx::ModelProto hostsModel;
  hostsModel.set_producer_name("host");

  for (int round = 0; round < 3; ++round) {
    const ptrdiff_t threads = ThreadCount();
    void* handle = dlopen(QIM_LIBRARY, RTLD_NOW | (round % 2 ? RTLD_GLOBAL : RTLD_LOCAL));
    ASSERT_TRUE(handle) << dlerror();
    EXPECT_LE(ThreadCount(), threads);
    const auto create =
        reinterpret_cast<decltype(&CreateQimInterface)>(dlsym(handle, "CreateQimInterface"));
    // A thread of its own, which ends after the unloading and then runs its exit hooks.
    std::jthread([&] {
      qimInterface* library = nullptr;
      ASSERT_CODE(create(&library), kSuccess);
      UseLibrary(*library);
      delete library;
      EXPECT_EQ(dlclose(handle), 0);
    }).join();
  }
  EXPECT_EQ(hostsModel.producer_name(), "host");
}

// A load thread that is still at work when its host exits goes on to the end, while the runs that
// the host makes meanwhile are refused. The log holds the load back until the exit has begun.
TEST(Neighbours, AModelLoadsWhileTheProcessExits) {
  static std::atomic<int> stage{0};  // 1 once the exit has begun, 2 once the load has ended well.
  static qimInterface* library = nullptr;
  static constexpr MethodId kId = QIM_METHOD_GestureClassification;
  const LogCallback holdTheLoad = [](const char* text) {
    const std::string_view line = text;
    if (line.ends_with("START;0;")) stage.wait(0);
    if (line.ends_with("SUC;0;")) {
      stage = 2;
      stage.notify_all();
    }
  };
  std::atexit([] {
    alarm(120);
    stage.wait(1);
    if (stage != 2 || library->RunMethod(kId) != kProcessExiting) std::_Exit(EXIT_FAILURE);
  });
  setenv("XDG_DATA_HOME", QIM_DATA_HOME, 1);
  void* handle = dlopen(QIM_LIBRARY, RTLD_NOW);
  ASSERT_TRUE(handle) << dlerror();
  const auto create =
      reinterpret_cast<decltype(&CreateQimInterface)>(dlsym(handle, "CreateQimInterface"));
  const auto special =
      reinterpret_cast<decltype(&QimSpecialFeature)>(dlsym(handle, "QimSpecialFeature"));
  special(QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(holdTheLoad), nullptr);
  ASSERT_CODE(create(&library), kSuccess);
  ASSERT_CODE(library->CreateMethod(kId, BackendFlag::COREML), kSuccess);
  std::atexit([] {  // The first of the host's exit handlers to run.
    stage = 1;
    stage.notify_all();
  });
}

}  // namespace
}  // namespace ns_qim::test
