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
#include <span>
#include <string>

#include "platform/compiled_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

#if defined(__SANITIZE_THREAD__)
// Sanitized code runs this many times slower, at most, and takes this many times the memory,
// which its allocator keeps a while once freed; the thread sanitizer shadows every word it sees.
constexpr double kSlowdown = 10;
constexpr int64_t kBloat = 8;
constexpr bool kFreesToTheSystem = false;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 10;
constexpr int64_t kBloat = 3;
constexpr bool kFreesToTheSystem = false;
#elif defined(QIM_EMULATED)
// An emulated processor runs the same code several times slower.
constexpr double kSlowdown = 10;
constexpr int64_t kBloat = 1;
constexpr bool kFreesToTheSystem = true;
#else
constexpr double kSlowdown = 1;
constexpr int64_t kBloat = 1;
constexpr bool kFreesToTheSystem = true;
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

// from -> Relu -> Relu ... -> y, the graph's output.
void EndInChain(GraphBuilder& graph, const std::string& from, int length) {
  std::string last = from;
  for (int i = 0; i < length; ++i) {
    const std::string next = i + 1 == length ? "y" : "r" + std::to_string(i);
    graph.Node("Relu", {last}, {next});
    last = next;
  }
  graph.Output("y", {1, 4});
}

GraphBuilder Chain(int length) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  EndInChain(graph, "x", length);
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

// `count` Pow of a vector of 2^24 elements, one after the other: minutes of a run before their
// price was counted.
GraphBuilder Powers(int count) {
  GraphBuilder graph;
  graph.Input("x", {1, 1 << 24});
  graph.Constant("e", {1}, {1.5F});
  std::string last = "x";
  for (int i = 0; i < count; ++i) {
    const std::string next = i + 1 == count ? "y" : "p" + std::to_string(i);
    graph.Node("Pow", {last, "e"}, {next});
    last = next;
  }
  graph.Output("y", {1, 1 << 24});
  return graph;
}

// `count` of a unary `op` over a vector of 2^24 elements, one after the other.
GraphBuilder UnaryChain(const char* op, int count, int opset) {
  GraphBuilder graph(opset);
  graph.Input("x", {1, 1 << 24});
  std::string last = "x";
  for (int i = 0; i < count; ++i) {
    const std::string next = i + 1 == count ? "y" : "u" + std::to_string(i);
    graph.Node(op, {last}, {next});
    last = next;
  }
  graph.Output("y", {1, 1 << 24});
  return graph;
}

// A Loop of `trips` iterations, each a Relu of the value it carries, then a chain of `length`
// Relu: each iteration unrolled used to move every node behind it.
GraphBuilder LoopBeforeChain(int64_t trips, int length) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  onnx::TensorProto& count = *graph.model.mutable_graph()->add_initializer();
  count.set_name("trips");
  count.set_data_type(onnx::TensorProto::INT64);
  count.add_int64_data(trips);
  onnx::NodeProto& loop = graph.Node("Loop", {"trips", "", "x"}, {"l"});
  onnx::AttributeProto& body = *loop.add_attribute();
  body.set_name("body");
  body.set_type(onnx::AttributeProto::GRAPH);
  onnx::GraphProto& steps = *body.mutable_g();
  for (const char* input : {"i", "condition", "in"}) steps.add_input()->set_name(input);
  for (const char* output : {"condition", "out"}) steps.add_output()->set_name(output);
  onnx::NodeProto& relu = *steps.add_node();
  relu.set_op_type("Relu");
  relu.add_input("in");
  relu.add_output("out");
  EndInChain(graph, "l", length);
  return graph;
}

// `count` transposes of a matrix of 4096 x 4096, one after the other.
GraphBuilder Transposes(int count) {
  GraphBuilder graph;
  graph.Input("x", {4096, 4096});
  std::string last = "x";
  for (int i = 0; i < count; ++i) {
    const std::string next = i + 1 == count ? "y" : "t" + std::to_string(i);
    SetInts(graph.Node("Transpose", {last}, {next}), "perm", {1, 0});
    last = next;
  }
  graph.Output("y", {4096, 4096});
  return graph;
}

// `count` times: a vector of 2^24 elements split in halves that a Concat joins the other way round.
// Each step is a plain copy of 64 MiB, which runs at the pace of memory.
GraphBuilder SwappedHalves(int count) {
  GraphBuilder graph;
  graph.Input("x", {1, 1 << 24});
  std::string last = "x";
  for (int i = 0; i < count; ++i) {
    const std::string next = i + 1 == count ? "y" : "s" + std::to_string(i);
    const std::string first = "a" + std::to_string(i), second = "b" + std::to_string(i);
    SetInt(graph.Node("Split", {last}, {first, second}), "axis", 1);
    SetInt(graph.Node("Concat", {second, first}, {next}), "axis", 1);
    last = next;
  }
  graph.Output("y", {1, 1 << 24});
  return graph;
}

// A window of 64 x 64 at stride 1 over a frame of 2048 x 2048; of order `p` for LpPool.
GraphBuilder WidePool(const char* op, int64_t p = 2) {
  GraphBuilder graph;
  graph.Input("x", {1, 1, 2048, 2048});
  onnx::NodeProto& node = graph.Node(op, {"x"}, {"y"});
  SetInts(node, "kernel_shape", {64, 64});
  if (p != 2) {
    onnx::AttributeProto& order = *node.add_attribute();
    order.set_name("p");
    order.set_type(onnx::AttributeProto::INT);
    order.set_i(p);
  }
  graph.Output("y", {1, 1, 1985, 1985});
  return graph;
}

// x -> F0 -> y, where each local function Fi calls F(i + 1) twice in a row and the last one is a
// Relu: 2^levels nodes once the calls are expanded, from a file of a few kilobytes.
GraphBuilder DoublingFunctions(int levels) {
  GraphBuilder graph;
  onnx::OperatorSetIdProto& domain = *graph.model.add_opset_import();
  domain.set_domain("local");
  domain.set_version(1);
  for (int i = 0; i <= levels; ++i) {
    onnx::FunctionProto& function = *graph.model.add_functions();
    function.set_domain("local");
    function.set_name("F" + std::to_string(i));
    function.add_input("a");
    function.add_output("b");
    *function.add_opset_import() = graph.model.opset_import(0);
    *function.add_opset_import() = domain;
    for (const auto& [from, to] : {std::pair{"a", "m"}, std::pair{"m", "b"}}) {
      onnx::NodeProto& call = *function.add_node();
      call.set_domain(i == levels ? "" : "local");
      call.set_op_type(i == levels ? "Relu" : "F" + std::to_string(i + 1));
      call.add_input(from);
      call.add_output(to);
      if (i == levels) break;
    }
    if (i == levels) function.mutable_node(0)->set_output(0, "b");
  }
  graph.Input("x", {1, 4});
  graph.Node("F0", {"x"}, {"y"}).set_domain("local");
  graph.Output("y", {1, 4});
  return graph;
}

struct ModelFiles {
  std::vector<uint8_t> onnx;
  std::vector<uint8_t> features;
};

ModelFiles FilesOf(const GraphBuilder& graph) { return {graph.Onnx(), graph.Features()}; }

// x -> Relu -> y, and `count` empty descriptions of values: two bytes each in the file, tens of
// bytes each once parsed. They are added as a second copy of the graph's field, which a parse
// merges into the first.
ModelFiles EmptyValueDescriptions(uint32_t count) {
  ModelFiles files = FilesOf(Chain(1));
  constexpr uint8_t kGraphField = 7 << 3 | 2, kValueInfoField = 13 << 3 | 2;
  files.onnx.push_back(kGraphField);
  for (uint64_t length = uint64_t{count} * 2;; length >>= 7) {
    files.onnx.push_back(static_cast<uint8_t>(length >= 0x80 ? (length & 0x7F) | 0x80 : length));
    if (length < 0x80) break;
  }
  for (uint32_t i = 0; i < count; ++i) files.onnx.insert(files.onnx.end(), {kValueInfoField, 0});
  return files;
}

struct HostileGraph {
  const char* name;
  std::function<ModelFiles()> build;
  const char* refusal;  // Part of the reason for the refusal; null for a graph that loads.
  double seconds;       // On one core of a release build.
  int64_t peakBytes;
};

const HostileGraph kGraphs[] = {
    // Tiny steps are left to the plain operators, which cost no primitive each.
    {"a chain of 65,536 Relu", [] { return FilesOf(Chain(65536)); }, nullptr, 2, 200 * kMiB},
    {"a 4,096-way fan-in of Relu into one Sum", [] { return FilesOf(FanIn(4096)); }, nullptr, 5,
     200 * kMiB},
    {"a fan-out of 65,536 Relu", [] { return FilesOf(FanOut(65536)); }, nullptr, 2, 200 * kMiB},
    {"a Loop of 12,000 iterations before 12,000 Relu",
     [] { return FilesOf(LoopBeforeChain(12000, 12000)); }, nullptr, 1, 200 * kMiB},
    {"64 Pow of 2^24 elements", [] { return FilesOf(Powers(64)); }, "2^36", 5, 200 * kMiB},
    {"a MaxPool of 64 x 64 over 2048 x 2048", [] { return FilesOf(WidePool("MaxPool")); }, "2^36",
     5, 200 * kMiB},
    // Minutes of a run before the prices of pow in a window and of the slower functions counted.
    {"an LpPool of order 3, 64 x 64 over 2048 x 2048",
     [] { return FilesOf(WidePool("LpPool", 3)); }, "2^36", 5, 200 * kMiB},
    {"512 Mish of 2^24 elements", [] { return FilesOf(UnaryChain("Mish", 512, 18)); }, "2^36", 5,
     200 * kMiB},
    {"2,048 transposes of 2^24 elements", [] { return FilesOf(Transposes(2048)); }, "2^36", 5,
     200 * kMiB},
    // Half a minute of a run before the bytes that a large step moves were counted.
    {"2,000 halves of 2^24 elements swapped", [] { return FilesOf(SwappedHalves(2000)); }, "2^36",
     5, 200 * kMiB},
    {"512 Tan of 2^24 elements", [] { return FilesOf(UnaryChain("Tan", 512, 13)); }, "2^36", 5,
     200 * kMiB},
    // A file of about 50 MB whose structures would take more than the limit.
    {"2,350,000 unused constants", [] { return FilesOf(UnusedConstants(2350000)); },
     "more than 1024 MiB", 5, 300 * kMiB},
    // A file of 40 MB whose parse would take more than the limit.
    {"20,000,000 empty descriptions of values", [] { return EmptyValueDescriptions(20000000); },
     "more than 1024 MiB", 5, 200 * kMiB},
};

void CheckLoads(std::span<const HostileGraph> rows) {
  const Sandbox sandbox;
  for (const HostileGraph& row : rows) {
    const std::filesystem::path folder = sandbox.Root() / "model";
    {
      const ModelFiles files = row.build();
      WriteBytes(folder / "model.espresso.net", files.onnx);
      WriteBytes(folder / "model.espresso.shape", files.features);
    }
    malloc_trim(0);  // Gives back what building the graph took, so that the peak is the load's.
    TakePeakResident();
    const int64_t before = Resident();
    const auto start = std::chrono::steady_clock::now();
    LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const int64_t peak = TakePeakResident();

    if (row.refusal) {
      EXPECT_FALSE(loaded.model) << row.name;
      EXPECT_THAT(loaded.errorText, testing::HasSubstr(row.refusal)) << row.name;
    } else {
      EXPECT_TRUE(loaded.model) << row.name << ": " << loaded.errorText;
    }
    EXPECT_LT(took.count(), row.seconds * kSlowdown) << row.name;
    if (peak > 0 && before > 0) {
      EXPECT_LT(peak - before, row.peakBytes * kBloat) << row.name;
    }
    loaded.model.reset();
    if (before > 0 && kFreesToTheSystem) {
      EXPECT_LT(Resident() - before, 64 * kMiB) << row.name << ": kept after its end";
    }
    std::printf("%s: %.3f s, peak %.1f MiB above the start\n", row.name, took.count(),
                static_cast<double>(peak - before) / static_cast<double>(kMiB));
  }
}

TEST(HostileGraphs, LoadWithinTimeAndMemory) { CheckLoads(kGraphs); }

// x [1, 4096, 2, 3] read by `count` 1 x 1 convolutions that share one weight of 64 MiB, summed
// into y. Each convolution of a primitive library keeps the weight in its own layout. Six pixels
// fill a tile of XNNPACK's products, so that its convolution rather than one of ours takes them.
GraphBuilder SharedWideWeight(int count, int64_t outputs) {
  constexpr int64_t kChannels = 4096;
  GraphBuilder graph;
  graph.Input("x", {1, kChannels, 2, 3});
  graph.Constant("w", {outputs, kChannels, 1, 1},
                 std::vector<float>(static_cast<size_t>(outputs * kChannels), 0.25F));
  onnx::NodeProto sum;
  for (int i = 0; i < count; ++i) {
    graph.Node("Conv", {"x", "w"}, {"c" + std::to_string(i)});
    sum.add_input("c" + std::to_string(i));
  }
  *graph.Node("Sum", {}, {"y"}).mutable_input() = sum.input();
  graph.Output("y", {1, outputs, 2, 3});
  return graph;
}

struct SharedWeightRow {
  int convolutions;
  int64_t outputs;  // Of each convolution, from 4096 channels.
  bool loads;
  int64_t peakBytes;
  int64_t keptBytes;  // Resident once loaded: the weights in the library's layout.
};

#if defined(__x86_64__)
// 64 MiB for the file's weight, and as much for each copy that oneDNN converts once the load is
// finished: 17 copies pass the limit, and the load stops before it makes them.
const SharedWeightRow kSharedWeightRows[] = {
    {1, 4096, true, 400 * kMiB, 100 * kMiB},
    {4, 4096, true, 600 * kMiB, 300 * kMiB},
    {17, 4096, false, 400 * kMiB, 64 * kMiB},
};
#elif defined(__aarch64__)
// Of 4094 outputs, which the 1 x 1 product of our own leaves to XNNPACK: XNNPACK packs the weight
// as the claim runs, and the claim keeps a copy of its own until the load is finished, 128 MiB for
// each convolution, and 64 MiB kept for each beside the file's weight. At 9 the load passes the
// limit, and it stops at the allocation that would pass it. Of 4096, our product keeps 64 MiB for
// each and counts it before it packs: at 16 the load passes the limit.
const SharedWeightRow kSharedWeightRows[] = {
    {1, 4094, true, 400 * kMiB, 170 * kMiB},   {3, 4094, true, 700 * kMiB, 300 * kMiB},
    {9, 4094, false, 1200 * kMiB, 64 * kMiB},  {3, 4096, true, 600 * kMiB, 300 * kMiB},
    {16, 4096, false, 1200 * kMiB, 64 * kMiB},
};
#endif

TEST(HostileGraphs, CountWhatLibraryStepsHold) {
  const Sandbox sandbox;
  for (const SharedWeightRow& row : kSharedWeightRows) {
    const std::filesystem::path folder = sandbox.Root() / "model";
    {
      const GraphBuilder graph = SharedWideWeight(row.convolutions, row.outputs);
      WriteBytes(folder / "model.espresso.net", graph.Onnx());
      WriteBytes(folder / "model.espresso.shape", graph.Features());
    }
    malloc_trim(0);
    TakePeakResident();
    const int64_t before = Resident();
    const LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
    const int64_t peak = TakePeakResident();
    if (before > 0 && kFreesToTheSystem) {
      malloc_trim(0);
      EXPECT_LT(Resident() - before, row.keptBytes)
          << row.convolutions << " of " << row.outputs << ": kept once loaded";
    }
    if (row.loads) {
      EXPECT_TRUE(loaded.model) << row.convolutions << " of " << row.outputs << ": "
                                << loaded.errorText;
    } else {
      EXPECT_FALSE(loaded.model) << row.convolutions << " of " << row.outputs;
      EXPECT_THAT(loaded.errorText, testing::HasSubstr("more than 1024 MiB"))
          << row.convolutions << " of " << row.outputs;
    }
    if (peak > 0 && before > 0) {
      EXPECT_LT(peak - before, row.peakBytes * kBloat) << row.convolutions << " of " << row.outputs;
    }
    std::printf("%d convolutions of %lld: peak %.1f MiB above the start\n", row.convolutions,
                static_cast<long long>(row.outputs),
                static_cast<double>(peak - before) / static_cast<double>(kMiB));
  }
}

TEST(HostileGraphs, AreRefusedBeforeReadingAFileTooLargeToParse) {
  const Sandbox sandbox;
  const std::filesystem::path folder = sandbox.Root() / "model";
  const GraphBuilder graph = Chain(1);
  WriteBytes(folder / "model.espresso.net", graph.Onnx());
  WriteBytes(folder / "model.espresso.shape", graph.Features());
  // A hole in the file, which takes no disk, and which a read would fill with zeros.
  std::filesystem::resize_file(folder / "model.espresso.net", (uint64_t{600} << 20));
  TakePeakResident();
  const int64_t before = Resident();
  const LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
  const int64_t peak = TakePeakResident();
  EXPECT_FALSE(loaded.model);
  EXPECT_THAT(loaded.errorText, testing::HasSubstr("over 512 MiB"));
  if (peak > 0 && before > 0) {
    EXPECT_LT(peak - before, 50 * kMiB * kBloat);
  }
}

// Last, as the many small messages that its expansion takes leave the allocator holding more
// for the loads that follow in the same process.
TEST(HostileGraphs, ExpandLocalFunctionsWithinTheLimits) {
  const HostileGraph rows[] = {{"local functions that double 20 times",
                                [] { return FilesOf(DoublingFunctions(20)); },
                                "more than 65536 nodes", 2, 200 * kMiB}};
  CheckLoads(rows);
}

}  // namespace
}  // namespace ns_qim::test
