// What the header allows to overlap. These find most under the thread sanitizer.
#include <latch>
#include <thread>

#include "tests/api/small_method.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

constexpr MethodId kIds[] = {QIM_METHOD_BackgroundReplacement, QIM_METHOD_GestureClassification};

struct Threads : testing::TestWithParam<MethodFlags> {
  Threads() { InstallSmallModels(sandbox, GetParam()); }
  // Runs after the test body's hosts are gone but before the sandbox member is destroyed, so it
  // sees what the library left behind.
  ~Threads() override { EXPECT_EQ(sandbox.StagedCopies().size(), 0u); }

  Sandbox sandbox;
};
INSTANTIATE_TEST_SUITE_P(, Threads, testing::ValuesIn(Backends()), BackendName);

TEST_P(Threads, MethodsLoadRunAndGoSideBySide) {
  Host host;
  // Declared after the host, so the threads are joined before the interface they use is destroyed.
  std::vector<std::jthread> threads;
  for (const MethodId id : kIds) {
    threads.emplace_back([&, id] {
      SmallMethod method(host.Interface(), id, GetParam());
      for (int round = 0; round < 4; ++round) {
        EXPECT_CODE(method.Create(), 0);
        EXPECT_CODE(method.RunWhenLoaded(), 0);  // Binds and runs all through the load.
        for (int frame = 0; frame < 10; ++frame) EXPECT_CODE(method.Run(), 0);
        EXPECT_CODE(method.Destroy(), 0);
      }
    });
  }
}

TEST_P(Threads, DestroyingWaitsForTheLoad) {
  for (int way = 0; way < 3; ++way) {
    {
      // The third way, 2, calls nothing: the end of this scope destroys the host with its methods
      // still loading.
      Host host;
      for (const MethodId id : kIds) EXPECT_CODE(host->CreateMethod(id, GetParam()), 0);
      if (way == 0) std::ranges::for_each(kIds, [&](MethodId id) { host->DestroyMethod(id); });
      if (way == 1) host->DestroyAllMethods();
    }
    const auto loaded = [](const std::string& line) { return line.ends_with("SUC;0;"); };
    // Background replacement loads two models and gestures one. If destroying did not wait for the
    // loads, some of these three lines could be missing.
    EXPECT_EQ(std::ranges::count_if(Host::Log(), loaded), 3) << way;
  }
}

TEST_P(Threads, TwoThreadsCreatingOneIdLoadItOnce) {
  // Both have found the id free by the time they log, and wait there for each other.
  static std::optional<std::latch> bothAreCreating;
  // Static, because a lambda that becomes a plain function pointer cannot capture.
  static std::atomic<int> loads;
  // A latch cannot be reset, so each backend's run of this test gets a new one. Its count of 2
  // allows for exactly two create lines.
  bothAreCreating.emplace(2);
  loads = 0;
  const LogCallback callback = [](const char* text) {
    const std::string_view line = text;
    if (line.starts_with("HnxMethodName")) bothAreCreating->arrive_and_wait();
    if (line.ends_with("START;0;")) ++loads;
  };
  Host host;
  QimSpecialFeature(QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(callback), nullptr);

  SmallMethod method(host.Interface(), QIM_METHOD_GestureClassification, GetParam());
  std::jthread other([&] { EXPECT_CODE(method.Create(), 0); });
  EXPECT_CODE(method.Create(), 0);
  EXPECT_CODE(method.RunWhenLoaded(), 0);
  // The other create has to be over before the method is destroyed; coming later, it would find
  // the id free and load again.
  other.join();
  method.Destroy();
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace ns_qim::test
