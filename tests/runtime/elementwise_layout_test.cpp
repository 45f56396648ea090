// The element-wise operators on channels-last operands: between two steps that want channels
// last, each runs on the physical shapes it is handed, with no transpose of its own, and computes
// exactly what it computes on row-major operands.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/onnx_import.h"
#include "runtime/runtime_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/runtime/test_operators.h"

namespace ns_qim::test {
namespace {

// The plain element-wise operators before the test operators, whose Scale wants channels last
// when claims are on.
const runtime::OperatorSet& Operators(bool claims) {
  static const auto join = [](bool withClaims) {
    runtime::OperatorSet set = TestOperators(withClaims);
    set.families.insert(set.families.begin(), runtime::ElementwiseOperators());
    return set;
  };
  static const runtime::OperatorSet withClaims = join(true);
  static const runtime::OperatorSet without = join(false);
  return claims ? withClaims : without;
}

size_t Steps(const GraphBuilder& graph, bool claims) {
  const ModelDescription description = graph.Description();
  return runtime::Prepare(runtime::ImportOnnx(graph.Onnx(), description), description,
                          Operators(claims))
      .steps;
}

std::vector<float> Outcome(const GraphBuilder& graph, const std::vector<float>& x, bool claims) {
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), Operators(claims));
  if (!loaded.model) throw std::runtime_error(loaded.errorText);
  const Feature feature{loaded.model->Description().inputs[0].name, MultiArray(x)};
  if (!loaded.model->ProvideFeatures({&feature, 1})) throw std::runtime_error("features refused");
  const auto result = loaded.model->Predict();
  if (!result) throw std::runtime_error("the run failed");
  const MultiArray output = std::get<MultiArray>((*result)[0].value);
  return {output.begin(), output.end()};
}

std::vector<float> Ramp(size_t count, float first, float step) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i % 97);
  return values;
}

// Nodes from "s", the channels-last result of Scale, to "t", which Scale takes back.
struct LayoutCase {
  const char* name;
  std::function<void(GraphBuilder&, int64_t channels)> nodes;
};

const LayoutCase kCases[] = {
    {"per-channel product and sum",
     [](GraphBuilder& g, int64_t c) {
       g.Constant("k", {1, c, 1, 1}, Ramp(c, -2, 0.5F));
       g.Node("Mul", {"s", "k"}, {"m"});
       g.Node("Add", {"k", "m"}, {"t"});
     }},
    {"a row along the width, a column along the height and a scalar",
     [](GraphBuilder& g, int64_t) {
       g.Constant("row", {31}, Ramp(31, 1, 0.25F));
       g.Constant("column", {9, 1}, Ramp(9, -1, 0.5F));
       g.Constant("half", {}, {0.5F});
       g.Node("Sum", {"s", "row", "column"}, {"a"});
       g.Node("Max", {"a", "half"}, {"t"});
     }},
    {"a choice by a comparison",
     [](GraphBuilder& g, int64_t c) {
       g.Constant("k", {c, 1, 1}, Ramp(c, -3, 0.75F));
       g.Constant("zero", {}, {0});
       g.Node("Greater", {"s", "zero"}, {"positive"});
       g.Node("Where", {"positive", "s", "k"}, {"t"});
     }},
    {"a slope per channel, a clip and a sigmoid",
     [](GraphBuilder& g, int64_t c) {
       g.Constant("slope", {c, 1, 1}, Ramp(c, 0.1F, 0.1F));
       g.Constant("low", {}, {-4});
       g.Constant("high", {}, {6});
       g.Node("PRelu", {"s", "slope"}, {"p"});
       g.Node("Clip", {"p", "low", "high"}, {"q"});
       g.Node("Sigmoid", {"q"}, {"t"});
     }},
};

// Three channels make runs shorter than a tile, seventy longer; each run spans several tiles.
TEST(ElementwiseLayout, ChannelsLastOperandsGiveTheRowMajorResultsWithoutTransposes) {
  for (const LayoutCase& row : kCases) {
    for (const int64_t channels : {3, 70}) {
      SCOPED_TRACE(testing::Message() << row.name << ", " << channels << " channels");
      GraphBuilder graph;
      const std::vector<int64_t> shape{2, channels, 9, 31};
      graph.Input("x", shape);
      graph.Node("Scale", {"x"}, {"s"});
      row.nodes(graph, channels);
      graph.Node("Scale", {"t"}, {"y"});
      graph.Output("y", shape);
      EXPECT_EQ(Steps(graph, true), Steps(graph, false) + 2) << "a transpose in and one out";
      const std::vector<float> x = Ramp(static_cast<size_t>(2 * channels * 9 * 31), -6, 0.125F);
      EXPECT_EQ(Outcome(graph, x, true), Outcome(graph, x, false));
    }
  }
}

}  // namespace
}  // namespace ns_qim::test
