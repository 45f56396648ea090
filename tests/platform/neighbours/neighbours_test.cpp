// The shared library in a process that uses protocol buffers and ONNX's messages itself.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qimFramework.h"
#include "tests/support/codes.h"

// GCC 12's sanitizer takes a loaded library's thread-local block for one with an old glibc header
// if it happens to lie 16 bytes into a page, and its leak check then crashes on the bounds it has
// read.
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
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

// Stands for a load thread that is still at work when its host exits, without the race.
TEST(Neighbours, AModelLoadsWhileTheProcessExits) {
  static decltype(&CreateQimInterface) create;
  static constexpr auto loadAndRun = [] {
    qimInterface* library = nullptr;
    ASSERT_CODE(create(&library), kSuccess);
    UseLibrary(*library);
    delete library;
  };
  std::atexit([] {
    alarm(120);  // A destroyed singleton may hang its user.
    loadAndRun();
    if (HasFailure()) std::_Exit(EXIT_FAILURE);
  });
  setenv("XDG_DATA_HOME", QIM_DATA_HOME, 1);
  void* handle = dlopen(QIM_LIBRARY, RTLD_NOW);
  ASSERT_TRUE(handle) << dlerror();
  create = reinterpret_cast<decltype(create)>(dlsym(handle, "CreateQimInterface"));
  loadAndRun();
}

}  // namespace
}  // namespace ns_qim::test
