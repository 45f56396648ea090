#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/api/small_method.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

ptrdiff_t EntriesIn(const char* folder) {
  return std::distance(std::filesystem::directory_iterator(folder), {});
}

// Always 0 under the sanitizers, which bring their own heap and leak check.
int64_t HeapInUse() {
  const auto heap = mallinfo2();
  return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

struct Endurance : testing::TestWithParam<MethodFlags> {
  void Work(int frames, int cycles) {
    Host host;
    for (const auto& [id, loads] :
         {std::pair{QIM_METHOD_BackgroundReplacement, 2}, {QIM_METHOD_GestureClassification, 1}}) {
      SmallMethod method(host.Interface(), id, GetParam());
      for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_CODE(method.Destroy(), 0);
        ASSERT_CODE(host.CreateAndWait(id, GetParam(), loads), 0);
        ASSERT_CODE(method.Run(), 0);
        Host::ClearLog();
      }
      // Growth during the runs would be given back on destruction, so it is looked for here.
      int64_t halfway = 0;
      for (int frame = 0; frame < frames; ++frame) {
        if (frame == frames / 2) halfway = HeapInUse();
        ASSERT_CODE(method.Run(), 0);
      }
      EXPECT_LT(HeapInUse() - halfway, kHeapNoise);
    }
  }

  void ExpectNoTrace(int frames, int cycles) {
    InstallSmallModels(sandbox, GetParam());
    Work(20, 5);
    const ptrdiff_t threads = SettledThreads();
    const ptrdiff_t files = EntriesIn("/proc/self/fd");
    const int64_t heap = HeapInUse();

    Work(frames, cycles);
    EXPECT_LT(HeapInUse() - heap, kHeapNoise);
    EXPECT_EQ(SettledThreads(), threads);
    EXPECT_EQ(EntriesIn("/proc/self/fd"), files);
    EXPECT_EQ(sandbox.StagedCopies().size(), 0u);
    RecordProperty("heapGrowth", static_cast<int>(HeapInUse() - heap));
  }

  // A thread stays listed for a moment after it has been joined.
  static ptrdiff_t SettledThreads() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return EntriesIn("/proc/self/task");
  }

  // The allocator counts what its per-thread caches hold as being in use.
  static constexpr int64_t kHeapNoise = 128 << 10;

  Sandbox sandbox;
};
INSTANTIATE_TEST_SUITE_P(, Endurance, testing::ValuesIn(Backends()), BackendName);

TEST_P(Endurance, AShortLifeLeavesNoTrace) { ExpectNoTrace(200, 20); }

// Run with --gtest_also_run_disabled_tests; it takes a few minutes.
TEST_P(Endurance, DISABLED_ALongLifeLeavesNoTrace) { ExpectNoTrace(100'000, 1'000); }

}  // namespace
}  // namespace ns_qim::test
