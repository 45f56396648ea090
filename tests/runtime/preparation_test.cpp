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

TEST(Views, OfAConstantUnderItsOwnShapeTakeNoCopyOfItsElements) {
  // x + view(c), where the view keeps c's shape or flattens it.
  const auto model = [](std::vector<int64_t> viewShape) {
    GraphBuilder graph;
    graph.Input("x", {256});
    graph.Constant("c", {1, 256}, Counting(256));
    std::string operand = "c";
    if (!viewShape.empty()) {
      SetInts(graph.Node("View", {"c"}, {"v"}), "shape", viewShape);
      operand = "v";
    }
    graph.Node("Add", {"x", operand}, {"y"});
    graph.Output("y",
                 viewShape.size() == 1 ? std::vector<int64_t>{256} : std::vector<int64_t>{1, 256});
    return graph;
  };
  const int64_t alone = Prepared(model({})).bytes;
  const int64_t structures = runtime::StructureCost::kNode + runtime::StructureCost::kValue;
  EXPECT_EQ(Prepared(model({1, 256})).bytes - alone, structures) << "the same shape";
  EXPECT_EQ(Prepared(model({256})).bytes - alone, structures + int64_t{256 * sizeof(float)})
      << "another shape";
  EXPECT_THAT(Outcome(model({1, 256}), {std::vector<float>(256, 1)}),
              ElementsAreArray(Counting(256, 2)));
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

// A claimed Scale that takes in a sum writes its result over the sum's other operand only where
// nothing reads that operand later: the graph returns it, or a later sum reads it.
TEST(Buffers, ASumIsWrittenOverItsOperandOnlyWhereNothingReadsItLater) {
  struct Case {
    const char* name;
    bool operandReturned;
    bool operandReadLater;
    int runsOver;
  };
  for (const Case& c : {Case{"read last by the sum", false, false, 2},
                        Case{"returned by the graph", true, false, 0},
                        Case{"read after the sum", false, true, 0}}) {
    GraphBuilder graph;
    graph.Input("x", {1, 3, 2, 2});
    // The operand lies channels last as it is written, and the second Scale's result is the
    // sum's other term.
    graph.Node("Scale", {"x"}, {"a"});
    graph.Node("Scale", {"a"}, {"b"});
    graph.Node("Scale", {"b"}, {"c"});
    graph.Node("Add", {"c", "a"}, {"d"});
    if (c.operandReadLater) {
      graph.Node("Add", {"d", "a"}, {"y"});
    } else {
      graph.Node("Double", {"d"}, {"y"});
    }
    graph.Output("y", {1, 3, 2, 2});
    if (c.operandReturned) graph.Output("a", {1, 3, 2, 2});
    const LoadedModel claimed =
        LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
    const LoadedModel plain =
        LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(false));
    ASSERT_TRUE(claimed.model && plain.model) << c.name;
    const std::vector<float> values = Counting(12, -5);  // The features only view them.
    const std::vector<Feature> features = {{"x", MultiArray(values)}};
    TakeRunsOverAddend();
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(claimed.model->ProvideFeatures(features) &&
                  plain.model->ProvideFeatures(features));
      const auto got = claimed.model->Predict();
      const auto expected = plain.model->Predict();
      ASSERT_TRUE(got && expected) << c.name;
      ASSERT_EQ(got->size(), expected->size()) << c.name;
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_THAT(std::get<MultiArray>((*got)[i].value),
                    ElementsAreArray(std::get<MultiArray>((*expected)[i].value)))
            << c.name << ", output " << i;
      }
    }
    EXPECT_EQ(TakeRunsOverAddend(), c.runsOver) << c.name;
  }
}

// An If whose condition is known only at run time costs what its dearer branch does, whichever
// branch that is, and holds the memory of both.
TEST(ControlFlow, CountsARunAsItsDearerBranchAndTheMemoryOfBoth) {
  const auto model = [](const char* whenTrue, const char* whenFalse, const char* condition) {
    GraphBuilder graph;
    graph.Input("x", {1, 256});
    graph.Input("c", {1});
    graph.Constant("yes", {1}, {1});
    graph.Constant("no", {1}, {-1});
    graph.Node("Positive", {condition}, {"positive"});
    onnx::NodeProto& choose = graph.Node("If", {"positive"}, {"y"});
    SetBranch(choose, "then_branch", whenTrue, {"x"});
    SetBranch(choose, "else_branch", whenFalse, {"x"});
    graph.Output("y", {1, 256});
    // What the import counts for the graph's own structures, the same for all three models.
    const int64_t imported = runtime::ImportOnnx(graph.Onnx(), graph.Description()).bytes;
    return std::pair{Prepared(graph), imported};
  };
  // Double counts its work; Scale counts none.
  std::vector<int64_t> chosenWork;
  for (const auto& [whenTrue, whenFalse] : {std::pair{"Double", "Scale"}, {"Scale", "Double"}}) {
    const bool dearWhenTrue = std::string(whenTrue) == "Double";
    const std::string row = std::string("then ") + whenTrue + ", else " + whenFalse;
    const auto [chosen, imported] = model(whenTrue, whenFalse, "c");
    const runtime::PreparedModel dear =
        model(whenTrue, whenFalse, dearWhenTrue ? "yes" : "no").first;
    const runtime::PreparedModel cheap =
        model(whenTrue, whenFalse, dearWhenTrue ? "no" : "yes").first;
    ASSERT_GT(dear.workPerRun, cheap.workPerRun) << row;
    EXPECT_GE(chosen.workPerRun, dear.workPerRun) << row;
    chosenWork.push_back(chosen.workPerRun);
    // A folded model holds x and y; the other holds them too, and a copy of both in each branch.
    // The graph's own structures are counted once in each.
    EXPECT_GE(chosen.bytes - imported, dear.bytes - imported + cheap.bytes - imported) << row;
  }
  EXPECT_EQ(chosenWork[0], chosenWork[1]) << "the order of the branches changes the count";
}

// Opset 8 gives every operand of a Scan an axis of batches, and the sequence the axis after it. The
// importer takes no such opset yet, so the graph is read at 9 and prepared as one of 8.
TEST(ControlFlow, ScansEachBatchOfAnOpset8ScanOnItsOwn) {
  GraphBuilder graph(9);
  graph.Input("x", {2, 3, 2});
  graph.Constant("init", {2, 2}, {0, 0, 10, 10});
  onnx::NodeProto& scan = graph.Node("Scan", {"", "init", "x"}, {"final", "running"});
  onnx::AttributeProto& body = *scan.add_attribute();
  body.set_name("body");
  body.set_type(onnx::AttributeProto::GRAPH);
  for (const char* input : {"sum_in", "next"}) body.mutable_g()->add_input()->set_name(input);
  for (const char* output : {"sum_out", "scan_out"})
    body.mutable_g()->add_output()->set_name(output);
  onnx::NodeProto& add = *body.mutable_g()->add_node();
  add.set_op_type("Add");
  add.add_input("sum_in");
  add.add_input("next");
  add.add_output("sum_out");
  onnx::NodeProto& copy = *body.mutable_g()->add_node();
  copy.set_op_type("Identity");
  copy.add_input("sum_out");
  copy.add_output("scan_out");
  SetInts(scan, "directions", {1});
  onnx::AttributeProto& count = *scan.add_attribute();
  count.set_name("num_scan_inputs");
  count.set_type(onnx::AttributeProto::INT);
  count.set_i(1);
  graph.Output("final", {2, 2});
  graph.Output("running", {2, 3, 2});

  const ModelDescription description = graph.Description();
  runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), description);
  imported.opset = 8;
  const runtime::PreparedModel prepared = runtime::Prepare(std::move(imported), description);
  const runtime::TensorView x = prepared.program->View(prepared.inputs[0]);
  for (int i = 0; i < 12; ++i) x.Data<float>()[i] = static_cast<float>(i + 1);
  ASSERT_TRUE(prepared.program->Run());
  const auto values = [&](size_t output) {
    const runtime::TensorView view = prepared.program->View(prepared.outputs[output]);
    return std::vector<float>(view.Data<float>(), view.Data<float>() + view.Count());
  };
  // Each batch sums its rows from the last, batch 1 from 10.
  EXPECT_THAT(values(0), ElementsAreArray({9, 12, 37, 40}));
  EXPECT_THAT(values(1), ElementsAreArray({5, 6, 8, 10, 9, 12, 21, 22, 30, 32, 37, 40}));
}

}  // namespace
}  // namespace ns_qim::test
