// What the core makes of a graph: folded constants, views, layouts and their transposes, and the
// buffers of a run.
#include <gmock/gmock.h>

#include "runtime/import_cost.h"
#include "runtime/onnx_import.h"
#include "runtime/runtime_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/runtime/test_operators.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAreArray;

runtime::PreparedModel Prepared(const GraphBuilder& graph, bool claims = false) {
  const ModelDescription description = graph.Description();
  return runtime::Prepare(runtime::ImportOnnx(graph.Onnx(), description), description,
                          TestOperators(claims));
}

// Runs the model once on the given inputs and returns its first output.
std::vector<float> Outcome(const GraphBuilder& graph, const std::vector<std::vector<float>>& inputs,
                           bool claims = false) {
  const LoadedModel loaded =
      LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(claims));
  if (!loaded.model) throw std::runtime_error(loaded.errorText);
  std::vector<Feature> features;
  for (size_t i = 0; i < inputs.size(); ++i) {
    features.push_back({loaded.model->Description().inputs[i].name, MultiArray(inputs[i])});
  }
  if (!loaded.model->ProvideFeatures(features)) throw std::runtime_error("features refused");
  const auto result = loaded.model->Predict();
  if (!result) throw std::runtime_error("the run failed");
  const MultiArray output = std::get<MultiArray>((*result)[0].value);
  return {output.begin(), output.end()};
}

// The factor by which Scale multiplies element i of a value with `positions` per channel.
float ScaleOf(size_t i, size_t positions) {
  const size_t channel = i / positions;
  return static_cast<float>(channel + 1);
}

std::vector<float> Counting(size_t count, float first = 1) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + static_cast<float>(i);
  return values;
}

TEST(Folding, RunsTheStepsOfConstantNodesOnceAtLoad) {
  GraphBuilder graph;
  graph.Input("x", {1, 4});
  graph.Constant("c", {1, 4}, {1, 2, 3, 4});
  graph.Node("Double", {"c"}, {"d"});
  graph.Node("Double", {"d"}, {"e"});
  graph.Node("Size", {"x"}, {"size"});  // Known at load, though x is not.
  graph.Node("Double", {"size"}, {"twice"});
  graph.Node("Add", {"e", "twice"}, {"offset"});
  graph.Node("Add", {"x", "offset"}, {"y"});
  graph.Output("y", {1, 4});

  EXPECT_EQ(Prepared(graph).steps, 1U);
  const int before = DoubleRuns();
  EXPECT_THAT(Outcome(graph, {{10, 20, 30, 40}}), ElementsAreArray({22, 36, 50, 64}));
  EXPECT_EQ(DoubleRuns() - before, 3) << "each folded step runs once, at load";
}

TEST(Folding, CountsEachFoldedValueOnceAgainstTheModelsMemory) {
  // The same run, once on a constant and once on a value folded from it.
  const auto model = [](bool folded) {
    GraphBuilder graph;
    graph.Input("x", {1, 4});
    graph.Constant("c", {1, 4}, {1, 2, 3, 4});
    if (folded) graph.Node("Double", {"c"}, {"d"});
    graph.Node("Add", {"x", folded ? "d" : "c"}, {"y"});
    graph.Output("y", {1, 4});
    return Prepared(graph);
  };
  // The folded node's own structures count as well.
  EXPECT_EQ(
      model(true).bytes - model(false).bytes,
      int64_t{4 * sizeof(float)} + runtime::StructureCost::kNode + runtime::StructureCost::kValue);
}

TEST(Folding, LeavesAStepWithOneInputUnknownAtLoad) {
  GraphBuilder graph;
  graph.Input("x", {1, 2});
  graph.Constant("c", {1, 2}, {1, 2});
  graph.Node("Add", {"c", "x"}, {"y"});
  graph.Output("y", {1, 2});
  EXPECT_EQ(Prepared(graph).steps, 1U);
  EXPECT_THAT(Outcome(graph, {{5, 7}}), ElementsAreArray({6, 9}));
}

TEST(Views, ShareTheirSourcesBufferWithoutAStep) {
  GraphBuilder graph;
  graph.Input("x", {1, 2, 3});
  SetInts(graph.Node("View", {"x"}, {"flat"}), "shape", {6});
  SetInts(graph.Node("View", {"flat"}, {"y"}), "shape", {3, 2});
  graph.Output("y", {3, 2});
  const runtime::PreparedModel prepared = Prepared(graph);
  EXPECT_EQ(prepared.steps, 0U);
  EXPECT_EQ(prepared.program->ArenaBytes(), 64U);
  EXPECT_THAT(Outcome(graph, {Counting(6)}), ElementsAreArray(Counting(6)));
}

TEST(Views, OfAConstantAreConstants) {
  GraphBuilder graph;
  graph.Input("x", {2});
  graph.Constant("c", {1, 2}, {3, 4});
  SetInts(graph.Node("View", {"c"}, {"flat"}), "shape", {2});
  graph.Node("Add", {"x", "flat"}, {"y"});
  graph.Output("y", {2});
  EXPECT_EQ(Prepared(graph).steps, 1U);
  EXPECT_THAT(Outcome(graph, {{1, 1}}), ElementsAreArray({4, 5}));
}

TEST(Pruning, DropsStepsThatNoResultNeeds) {
  GraphBuilder graph;
  graph.Input("x", {1, 2});
  graph.Node("Double", {"x"}, {"unused"});
  graph.Node("Double", {"x"}, {"y"});
  graph.Output("y", {1, 2});
  EXPECT_EQ(Prepared(graph).steps, 1U);
}

// x [1, 3, 2, 2] -> Scale -> + bias -> Scale; each channel c is multiplied by (c + 1)^2.
GraphBuilder ScaledTwice() {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 2});
  graph.Constant("bias", {3, 1, 1}, {100, 200, 300});
  graph.Node("Scale", {"x"}, {"a"});
  graph.Node("Add", {"a", "bias"}, {"b"});
  graph.Node("Scale", {"b"}, {"y"});
  graph.Output("y", {1, 3, 2, 2});
  return graph;
}

std::vector<float> ScaledTwiceExpected(const std::vector<float>& x) {
  std::vector<float> y(12);
  for (size_t i = 0; i < 12; ++i) {
    const float scale = ScaleOf(i, 4);
    y[i] = (x[i] * scale + 100 * scale) * scale;
  }
  return y;
}

TEST(Layouts, AClaimedRegionIsTransposedOnlyAtItsEdges) {
  const GraphBuilder graph = ScaledTwice();
  EXPECT_EQ(Prepared(graph, false).steps, 3U);
  EXPECT_EQ(Prepared(graph, true).steps, 5U) << "one transpose in, one out";
  const std::vector<float> x = Counting(12);
  EXPECT_THAT(Outcome(graph, {x}, true), ElementsAreArray(ScaledTwiceExpected(x)));
  EXPECT_THAT(Outcome(graph, {x}, false), ElementsAreArray(ScaledTwiceExpected(x)));
}

TEST(Layouts, AViewReadsRowMajorElements) {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 2});
  graph.Node("Scale", {"x"}, {"a"});
  SetInts(graph.Node("View", {"a"}, {"b"}), "shape", {1, 2, 6});
  graph.Node("Scale", {"b"}, {"y"});
  graph.Output("y", {1, 2, 6});
  // Transposes in, before the view, after it, and out.
  EXPECT_EQ(Prepared(graph, true).steps, 6U);
  const std::vector<float> x = Counting(12);
  std::vector<float> expected(12);
  for (size_t i = 0; i < 12; ++i) expected[i] = x[i] * ScaleOf(i, 4) * ScaleOf(i, 6);
  EXPECT_THAT(Outcome(graph, {x}, true), ElementsAreArray(expected));
}

TEST(Layouts, AValueIsTransposedOnceForAllItsReaders) {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 2});
  graph.Node("Scale", {"x"}, {"a"});
  graph.Node("Double", {"a"}, {"b"});
  graph.Node("Double", {"a"}, {"c"});
  graph.Node("Add", {"b", "c"}, {"y"});
  graph.Output("y", {1, 3, 2, 2});
  EXPECT_EQ(Prepared(graph, true).steps, 6U);
  const std::vector<float> x = Counting(12);
  std::vector<float> expected(12);
  for (size_t i = 0; i < 12; ++i) expected[i] = 4 * x[i] * ScaleOf(i, 4);
  EXPECT_THAT(Outcome(graph, {x}, true), ElementsAreArray(expected));
}

// A broadcast among channels-last operands takes its lower-rank operands with leading 1s, and
// transposes those whose elements change order.
TEST(Layouts, LowerRankOperandsOfAChannelsLastBroadcastLineUp) {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 2});
  graph.Input("z", {3, 1, 2});
  graph.Constant("k", {3, 2, 2}, Counting(12, 1000));
  graph.Constant("row", {2}, {0.5F, 0.25F});
  graph.Node("Scale", {"x"}, {"a"});
  graph.Node("Add", {"a", "z"}, {"b"});
  graph.Node("Add", {"b", "k"}, {"c"});
  graph.Node("Add", {"c", "row"}, {"d"});
  graph.Node("Scale", {"d"}, {"y"});
  graph.Output("y", {1, 3, 2, 2});
  const std::vector<float> x = Counting(12);
  const std::vector<float> z = Counting(6, 50);
  std::vector<float> expected(12);
  for (size_t i = 0; i < 12; ++i) {
    const float scale = ScaleOf(i, 4);
    const float sum = x[i] * scale + z[i / 4 * 2 + i % 2] + (1000 + static_cast<float>(i));
    expected[i] = (sum + (i % 2 ? 0.25F : 0.5F)) * scale;
  }
  EXPECT_THAT(Outcome(graph, {x, z}, true), ElementsAreArray(expected));
}

TEST(Buffers, AChainOfStepsTakesTurnsInTwoBuffers) {
  GraphBuilder graph;
  graph.Input("x", {1, 1000});
  std::string last = "x";
  for (int i = 0; i < 6; ++i) {
    const std::string next = i == 5 ? "y" : "v" + std::to_string(i);
    graph.Node("Double", {last}, {next});
    last = next;
  }
  graph.Output("y", {1, 1000});
  EXPECT_EQ(Prepared(graph).program->ArenaBytes(), 2 * 4032U);
  std::vector<float> expected = Counting(1000);
  for (float& value : expected) value *= 64;
  EXPECT_THAT(Outcome(graph, {Counting(1000)}), ElementsAreArray(expected));
}

}  // namespace
}  // namespace ns_qim::test
