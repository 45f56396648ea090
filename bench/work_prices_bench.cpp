// The time that one unit of counted work takes, by operator, with and without the primitive
// library's claims: the measure behind the prices of runtime/work_prices.h. A price is right when
// every operator's nanoseconds per unit come out near those of a convolution.
#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "runtime/onnx_import.h"
#include "runtime/preparation.h"
#include "tests/runtime/graph_builder.h"

namespace ns_qim {
namespace {

using test::GraphBuilder;

constexpr int64_t kSide = 256;
// New enough for Gelu.
constexpr int kElementOpset = 20;

// x [1, 8, 256, 256] -> `op` (of x and x where `binary`) -> y.
GraphBuilder ElementGraph(const std::string& op, bool binary) {
  GraphBuilder graph(kElementOpset);
  graph.Input("x", {1, 8, kSide, kSide});
  graph.Node(op,
             binary ? std::initializer_list<std::string>{"x", "x"}
                    : std::initializer_list<std::string>{"x"},
             {"y"});
  graph.Output("y", {1, 8, kSide, kSide});
  return graph;
}

// On `planes` planes of `side` x `side`; a plane of a large frame does not stay in the caches.
GraphBuilder PoolGraph(const std::string& op, int64_t kernel, int64_t planes = 8,
                       int64_t side = kSide) {
  GraphBuilder graph;
  graph.Input("x", {1, planes, side, side});
  onnx::NodeProto& node = graph.Node(op, {"x"}, {"y"});
  test::SetInts(node, "kernel_shape", {kernel, kernel});
  const int64_t out = side - kernel + 1;
  graph.Output("y", {1, planes, out, out});
  return graph;
}

// LpPool of another order than the usual 2.
GraphBuilder WithP(GraphBuilder graph, int64_t p) {
  onnx::AttributeProto& order = *graph.model.mutable_graph()->mutable_node(0)->add_attribute();
  order.set_name("p");
  order.set_type(onnx::AttributeProto::INT);
  order.set_i(p);
  return graph;
}

// Channels last of 16 M floats: every write strides past the caches.
GraphBuilder TransposeGraph() {
  GraphBuilder graph;
  graph.Input("x", {1, 64, 512, 512});
  test::SetInts(graph.Node("Transpose", {"x"}, {"y"}), "perm", {0, 2, 3, 1});
  graph.Output("y", {1, 512, 512, 64});
  return graph;
}

// A vector of 16 M floats split in halves that a Concat joins the other way round: two copies of
// 64 MiB, at the pace of memory.
GraphBuilder SwapGraph() {
  GraphBuilder graph;
  graph.Input("x", {1, 1 << 24});
  test::SetInt(graph.Node("Split", {"x"}, {"a", "b"}), "axis", 1);
  test::SetInt(graph.Node("Concat", {"b", "a"}, {"y"}), "axis", 1);
  graph.Output("y", {1, 1 << 24});
  return graph;
}

GraphBuilder ConvGraph() {
  GraphBuilder graph;
  graph.Input("x", {1, 32, 64, 64});
  graph.Constant("w", {32, 32, 3, 3}, std::vector<float>(32 * 32 * 9, 0.01F));
  test::SetInts(graph.Node("Conv", {"x", "w"}, {"y"}), "pads", {1, 1, 1, 1});
  graph.Output("y", {1, 32, 64, 64});
  return graph;
}

void Time(benchmark::State& state, const std::function<GraphBuilder()>& build, bool claims) {
  const GraphBuilder graph = build();
  const std::vector<uint8_t> onnx = graph.Onnx();
  const ModelDescription description = graph.Description();
  const runtime::OperatorSet plain{runtime::BuiltInOperators().families, {}};
  runtime::PreparedModel model;
  try {
    model = runtime::Prepare(runtime::ImportOnnx(onnx, description), description,
                             claims ? runtime::BuiltInOperators() : plain);
  } catch (const std::exception& refusal) {
    state.SkipWithError(refusal.what());
    return;
  }
  // Values from -4 to 4, so that every branch of a function is taken.
  const runtime::TensorView input = model.program->View(model.inputs[0]);
  for (int64_t i = 0; i < input.Count(); ++i) {
    input.Data<float>()[i] = static_cast<float>(i * 37 % 801) / 100.0F - 4.0F;
  }
  for ([[maybe_unused]] auto run : state) {
    if (!model.program->Run()) state.SkipWithError("the run failed");
  }
  // Seconds per unit, shown by the library in its own prefixes (n for nanoseconds).
  state.counters["per_unit"] = benchmark::Counter(
      static_cast<double>(model.workPerRun) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Register() {
  struct Row {
    std::string name;
    std::function<GraphBuilder()> build;
  };
  std::vector<Row> rows = {
      {"Conv3x3", ConvGraph},
      {"MaxPool3x3", [] { return PoolGraph("MaxPool", 3); }},
      {"MaxPool8x8", [] { return PoolGraph("MaxPool", 8); }},
      {"MaxPool32x32", [] { return PoolGraph("MaxPool", 32); }},
      // The largest window on the largest plane that the limit of work per run still admits.
      {"MaxPool64x64Of384x384", [] { return PoolGraph("MaxPool", 64, 1, 384); }},
      {"AveragePool3x3", [] { return PoolGraph("AveragePool", 3); }},
      {"AveragePool32x32", [] { return PoolGraph("AveragePool", 32); }},
      {"TransposeOf64MiB", TransposeGraph},
      {"SwappedHalvesOf64MiB", SwapGraph},
      {"LpPool8x8", [] { return PoolGraph("LpPool", 8); }},
      {"LpPool8x8P3", [] { return WithP(PoolGraph("LpPool", 8), 3); }},
  };
  for (const char* op : {"Relu",     "Exp",         "Log",       "Tanh", "Sigmoid",
                         "Sqrt",     "Erf",         "Sin",       "Cos",  "Abs",
                         "Neg",      "Reciprocal",  "LeakyRelu", "Celu", "Softplus",
                         "Softsign", "HardSigmoid", "Elu",       "Selu", "Round",
                         "Floor",    "Ceil",        "Sign",      "Tan",  "Acos",
                         "Asin",     "Atan",        "Sinh",      "Cosh", "Asinh",
                         "Acosh",    "Atanh",       "Gelu",      "Mish", "ThresholdedRelu",
                         "Shrink"}) {
    rows.push_back({op, [op] { return ElementGraph(op, false); }});
  }
  for (const char* op : {"Add", "Mul", "Div", "Sub", "Pow", "Max", "Min", "PRelu", "Mod"}) {
    rows.push_back({op, [op] { return ElementGraph(op, true); }});
  }
  for (const Row& row : rows) {
    for (const bool claims : {false, true}) {
      benchmark::RegisterBenchmark(
          (row.name + (claims ? "/claimed" : "/plain")).c_str(),
          [build = row.build, claims](benchmark::State& state) { Time(state, build, claims); })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const bool registered = (Register(), true);

}  // namespace
}  // namespace ns_qim

BENCHMARK_MAIN();
