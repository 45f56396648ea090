// Steps that take over the node after them, and the shapes that the runtime hands steps once the
// load is done.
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

using runtime::Shape;
using testing::ElementsAreArray;

constexpr size_t kCount = 12;  // Of x and z, [1, 3, 2, 2].

std::vector<float> Counting(float first) {
  std::vector<float> values(kCount);
  for (size_t i = 0; i < kCount; ++i) values[i] = first + static_cast<float>(i);
  return values;
}

struct FusionRow {
  const char* name;
  std::function<void(GraphBuilder&)> nodes;  // Of x and z.
  std::vector<std::string> outputs;
  size_t steps;  // Transposes included.
};

// The scales of x and z, and their sum. Taken over, the sum costs no step of its own.
void ScalesAndSum(GraphBuilder& graph, bool xFirst) {
  graph.Node("Scale", {xFirst ? "x" : "z"}, {xFirst ? "s" : "a"});
  graph.Node("Scale", {xFirst ? "z" : "x"}, {xFirst ? "a" : "s"});
  graph.Node("Add", {"s", "a"}, {"y"});
}

const FusionRow kFusionRows[] = {
    // Two transposes in, the scales with the sum in the second, a transpose out.
    {"sum after the step whose result it alone reads",
     [](GraphBuilder& graph) { ScalesAndSum(graph, false); },
     {"y"},
     5},
    {"sum after either step, taken by the later",
     [](GraphBuilder& graph) { ScalesAndSum(graph, true); },
     {"y"},
     5},
    // The other scale comes later, and its result is read twice: no step can take the sum.
    {"sum with an operand that comes later",
     [](GraphBuilder& graph) { ScalesAndSum(graph, true); },
     {"y", "a"},
     7},
    {"sum of a result that is read twice",
     [](GraphBuilder& graph) { ScalesAndSum(graph, false); },
     {"y", "s"},
     7},
};

TEST(StepFusion, AStepTakesOverOnlyANodeThatItCanRunBefore) {
  const std::vector<float> x = Counting(1);
  const std::vector<float> z = Counting(-5);
  for (const FusionRow& row : kFusionRows) {
    GraphBuilder graph;
    graph.Input("x", {1, 3, 2, 2});
    graph.Input("z", {1, 3, 2, 2});
    row.nodes(graph);
    for (const std::string& output : row.outputs) graph.Output(output, {1, 3, 2, 2});
    const ModelDescription description = graph.Description();
    const runtime::PreparedModel prepared = runtime::Prepare(
        runtime::ImportOnnx(graph.Onnx(), description), description, TestOperators(true));
    EXPECT_EQ(prepared.steps, row.steps) << row.name;

    // Each result as the plain operators compute it, step by step.
    std::vector<std::vector<float>> results[2];
    for (const bool claims : {false, true}) {
      const LoadedModel loaded =
          LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(claims));
      ASSERT_TRUE(loaded.model) << row.name << ": " << loaded.errorText;
      const Feature features[] = {{"x", MultiArray(x)}, {"z", MultiArray(z)}};
      ASSERT_TRUE(loaded.model->ProvideFeatures(features)) << row.name;
      const auto result = loaded.model->Predict();
      ASSERT_TRUE(result) << row.name;
      for (const Feature& feature : *result) {
        const MultiArray values = std::get<MultiArray>(feature.value);
        results[claims].emplace_back(values.begin(), values.end());
      }
    }
    EXPECT_EQ(results[1], results[0]) << row.name;
  }
  TakeScaleFinishes();
}

// A branch reads both scales, which the sum must then leave in memory: whether the If gives way to
// its branch at load or chooses it at run time.
TEST(StepFusion, AStepLeavesAResultThatASubgraphReads) {
  const std::vector<float> x = Counting(1);
  const std::vector<float> z = Counting(-5);
  for (const float condition : {1.0F, -1.0F}) {
    for (const bool folded : {true, false}) {
      GraphBuilder graph;
      graph.Input("x", {1, 3, 2, 2});
      graph.Input("z", {1, 3, 2, 2});
      graph.Input("c", {1});
      ScalesAndSum(graph, false);
      if (folded) graph.Constant("c_known", {1}, {condition});
      graph.Node("Positive", {folded ? "c_known" : "c"}, {"positive"});
      onnx::NodeProto& choose = graph.Node("If", {"positive"}, {"w"});
      SetBranch(choose, "then_branch", "Add", {"s", "a"});
      SetBranch(choose, "else_branch", "Add", {"a", "a"});
      graph.Output("y", {1, 3, 2, 2});
      graph.Output("w", {1, 3, 2, 2});
      const std::string row =
          std::string(folded ? "folded" : "chosen at run") + (condition > 0 ? ", then" : ", else");

      std::vector<std::vector<float>> results[2];
      for (const bool claims : {false, true}) {
        const LoadedModel loaded =
            LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(claims));
        ASSERT_TRUE(loaded.model) << row << ": " << loaded.errorText;
        const Feature features[] = {
            {"x", MultiArray(x)}, {"z", MultiArray(z)}, {"c", MultiArray(&condition, 1)}};
        ASSERT_TRUE(loaded.model->ProvideFeatures(features)) << row;
        const auto result = loaded.model->Predict();
        ASSERT_TRUE(result) << row;
        for (const Feature& feature : *result) {
          const MultiArray values = std::get<MultiArray>(feature.value);
          results[claims].emplace_back(values.begin(), values.end());
        }
      }
      EXPECT_EQ(results[1], results[0]) << row;
    }
  }
  TakeScaleFinishes();
}

TEST(StepFusion, EveryStepThatRunsIsFinishedOnceWithTheShapesItIsHanded) {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 5});
  graph.Node("Scale", {"x"}, {"unread"});
  graph.Node("Scale", {"x"}, {"y"});
  graph.Output("y", {1, 3, 2, 5});
  TakeScaleFinishes();
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  const std::vector<FinishedShapes> finishes = TakeScaleFinishes();
  ASSERT_EQ(finishes.size(), 1U);
  EXPECT_THAT(finishes[0].inputs, ElementsAreArray({Shape{1, 2, 5, 3}}));
  EXPECT_THAT(finishes[0].outputs, ElementsAreArray({Shape{1, 2, 5, 3}}));
}

}  // namespace
}  // namespace ns_qim::test
