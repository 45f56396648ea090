// What the small host programs share. Each opens the library by hand, as a plug-in host would, and
// drives one method named on its command line:
//
//   <program> <flags> <method id> <frame width> <frame height> <output count>...
//
// It exits with 0 when all went as the header promises; otherwise it says what did not and exits
// with 2. A crash or a hang is for the caller to see.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "qimFramework.h"

// GCC 12's address sanitizer may misread the thread-local block of a library that was opened by
// hand, and crash in its leak check. A program may add options of its own before this header.
#ifndef QIM_HOST_SANITIZER_OPTIONS
#define QIM_HOST_SANITIZER_OPTIONS ""
#endif
extern "C" [[gnu::visibility("default")]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0" QIM_HOST_SANITIZER_OPTIONS;
}
// These hosts end with the library's threads unjoined: that is what they are about.
extern "C" [[gnu::visibility("default")]] const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace host {

using ns_qim::ErrorCode;

[[noreturn]] inline void Fail(const char* what, ErrorCode code = 0) {
  std::fprintf(stderr, "%s (0x%08X)\n", what, static_cast<unsigned>(code));
  std::fflush(stderr);
  _exit(2);
}

inline void Expect(ErrorCode result, ErrorCode expected, const char* what) {
  if (result != expected) Fail(what, result);
}

// The three entry points.
struct Library {
  Library() {
    void* handle = dlopen(QIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) Fail(dlerror());
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "CreateQimInterface"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(handle, "DestroyQimInterface"));
    special = reinterpret_cast<decltype(special)>(dlsym(handle, "QimSpecialFeature"));
    if (!create || !destroy || !special) Fail("the library lacks its entry points");
  }

  decltype(&CreateQimInterface) create = nullptr;
  decltype(&DestroyQimInterface) destroy = nullptr;
  decltype(&QimSpecialFeature) special = nullptr;
};

// A method with a BGRA frame of its own and a float buffer for each output.
class Method {
 public:
  Method(const Library& library, int argc, char** argv) : library(library) {
    if (argc < 6) Fail("usage: <flags> <method id> <width> <height> <output count>...");
    flags = std::stoul(argv[1], nullptr, 0);
    id = std::stoi(argv[2]);
    const int width = std::stoi(argv[3]);
    const int height = std::stoi(argv[4]);
    pixels.assign(size_t{4} * width * height, 100);
    frame.planes[0] = pixels.data();
    frame.width = frame.roiWidth = width;
    frame.height = frame.roiHeight = height;
    frame.strides[0] = int64_t{4} * width;
    frame.pixelFormat = ns_qim::PIXEL_BGRA;
    items.push_back({0, &frame});
    for (int i = 5; i < argc; ++i) {
      std::vector<float>& values = outputs.emplace_back(std::stoul(argv[i]));
      records.push_back(
          {ns_qim::TensorType::F32, values.data(), static_cast<uint32_t>(values.size())});
      items.push_back({0, &records.back()});
    }
  }

  // Makes the interface, then creates and binds the method.
  void Create() {
    library.special(ns_qim::QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(CountLoads),
                    nullptr);
    if (!qim) Expect(library.create(&qim), 0, "no interface");
    Expect(qim->CreateMethod(id, flags), 0, "create");
    Expect(qim->SetMethodIO(id, items.data(), static_cast<uint32_t>(items.size())), 0, "bind");
  }

  // Whether the load has ended; it has to have succeeded.
  static bool Loaded() { return Loads() > 0; }

  // The loads that have ended so far, each of which has to have succeeded.
  static int Loads() {
    if (failedLoads > 0) Fail("the load failed");
    return loads;
  }

  void WaitForLoad() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Loaded()) {
      if (std::chrono::steady_clock::now() > deadline) Fail("the load does not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void CreateAndLoad() {
    Create();
    WaitForLoad();
    Expect(Run(), 0, "a run after the load");
  }

  ErrorCode Run() { return qim->RunMethod(id); }

  const Library& library;
  qimInterface* qim = nullptr;
  int32_t id = 0;
  ns_qim::MethodFlags flags = 0;

 private:
  static void CountLoads(const char* line) {
    if (std::strstr(line, "=SUC;")) ++loads;
    if (std::strstr(line, "=ERROR;")) {
      std::fprintf(stderr, "%s\n", line);
      ++failedLoads;
    }
  }

  static inline std::atomic<int> loads{0};
  static inline std::atomic<int> failedLoads{0};

  std::vector<uint8_t> pixels;
  ns_qim::VideoFrame frame{};
  std::deque<std::vector<float>> outputs;
  std::deque<ns_qim::TensorDesc> records;
  std::vector<ns_qim::DataItem> items;
};

// Never destroyed, since the library may read the frame and write the outputs until the end.
inline Method& MakeMethod(int argc, char** argv) { return *new Method(*new Library, argc, argv); }

}  // namespace host
