// Small files whose graphs are built to make a load slow or large. Each loads (or is refused)
// within a ceiling of time and of peak memory that is far above what the runtime needs and far
// below what a pass that is quadratic in the graph, or memory that no limit counts, would take;
// once the model is gone, its memory is back with the system.
#include <gmock/gmock.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/compiled_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 10;  // Sanitized code runs this many times slower, at most,
constexpr int64_t kBloat = 3;     // and takes this many times the memory.
#else
constexpr double kSlowdown = 1;
constexpr int64_t kBloat = 1;
#endif

// The peak of resident memory since the last call, in bytes; -1 where the system does not say.
int64_t TakePeakResident() {
  int64_t peak = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stoll(line.substr(6)) * 1024;
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // Starts the next peak from here.
  return peak;
}

int64_t Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

constexpr int64_t kMiB = int64_t{1} << 20;

// x -> Relu -> Relu ... -> y.
GraphBuilder Chain(int length) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  std::string last = "x";
  for (int i = 0; i < length; ++i) {
    const std::string next = i + 1 == length ? "y" : "r" + std::to_string(i);
    graph.Node("Relu", {last}, {next});
    last = next;
  }
  graph.Output("y", {1, 4});
  return graph;
}

// x read by `width` Relu, all summed into y.
GraphBuilder FanIn(int width) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  onnx::NodeProto sum;
  for (int i = 0; i < width; ++i) {
    graph.Node("Relu", {"x"}, {"r" + std::to_string(i)});
    sum.add_input("r" + std::to_string(i));
  }
  onnx::NodeProto& node = graph.Node("Sum", {}, {"y"});
  *node.mutable_input() = sum.input();
  graph.Output("y", {1, 4});
  return graph;
}

// x read by `width` Relu, of which only the first gives a result.
GraphBuilder FanOut(int width) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  for (int i = 0; i < width; ++i) graph.Node("Relu", {"x"}, {i == 0 ? "y" : std::to_string(i)});
  graph.Output("y", {1, 4});
  return graph;
}

// x -> Relu -> y, beside `count` one-float initializers that nothing reads.
GraphBuilder UnusedConstants(int count) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  for (int i = 0; i < count; ++i) graph.Constant("c" + std::to_string(i), {1}, {0.5F});
  graph.Node("Relu", {"x"}, {"y"});
  graph.Output("y", {1, 4});
  return graph;
}

struct HostileGraph {
  const char* name;
  std::function<GraphBuilder()> build;
  bool loads;
  double seconds;  // On one core of a release build.
  int64_t peakBytes;
};

const HostileGraph kGraphs[] = {
    {"a chain of 65,536 Relu", [] { return Chain(65536); }, true, 5, 900 * kMiB},
    {"a 4,096-way fan-in of Relu into one Sum", [] { return FanIn(4096); }, true, 5, 200 * kMiB},
    {"a fan-out of 65,536 Relu", [] { return FanOut(65536); }, true, 5, 900 * kMiB},
    // A file of about 50 MB whose structures would take more than the limit.
    {"2,350,000 unused constants", [] { return UnusedConstants(2350000); }, false, 5, 300 * kMiB},
};

TEST(HostileGraphs, LoadWithinTimeAndMemory) {
  const Sandbox sandbox;
  for (const HostileGraph& row : kGraphs) {
    const std::filesystem::path folder = sandbox.Root() / "model";
    {
      const GraphBuilder graph = row.build();
      WriteBytes(folder / "model.espresso.net", graph.Onnx());
      WriteBytes(folder / "model.espresso.shape", graph.Features());
    }
    malloc_trim(0);  // Gives back what building the graph took, so that the peak is the load's.
    TakePeakResident();
    const int64_t before = Resident();
    const auto start = std::chrono::steady_clock::now();
    LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const int64_t peak = TakePeakResident();

    EXPECT_EQ(loaded.model != nullptr, row.loads) << row.name << ": " << loaded.errorText;
    EXPECT_LT(took.count(), row.seconds * kSlowdown) << row.name;
    if (peak > 0 && before > 0) {
      EXPECT_LT(peak - before, row.peakBytes * kBloat) << row.name;
    }
    loaded.model.reset();
    if (before > 0) {
      EXPECT_LT(Resident() - before, 64 * kMiB * kBloat) << row.name << ": kept after its end";
    }
    std::printf("%s: %.3f s, peak %.1f MiB above the start\n", row.name, took.count(),
                static_cast<double>(peak - before) / static_cast<double>(kMiB));
  }
}

}  // namespace
}  // namespace ns_qim::test
