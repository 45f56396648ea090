// The compiled model that the runtime hands out: its results and what a run costs.
#include "runtime/runtime_model.h"

#include <gmock/gmock.h>

#include "tests/runtime/graph_builder.h"
#include "tests/runtime/test_operators.h"
#include "tests/support/counted_new.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

// x [1, 3, 2, 2] -> Scale -> Double -> y and -> Truncate -> whole, -> Positive -> positive.
GraphBuilder ThreeResults() {
  // Results come back in the order of the Output calls, which the tests index as 0, 1 and 2. The
  // declared shapes [12] and [1, 12] differ from the [1, 3, 2, 2] that the nodes compute and agree
  // with it only in the count of 12 elements.
  GraphBuilder graph;
  graph.Input("x", {1, 3, 2, 2});
  graph.Node("Scale", {"x"}, {"a"});
  graph.Node("Double", {"a"}, {"y"});
  graph.Node("Truncate", {"x"}, {"whole"});
  graph.Node("Positive", {"x"}, {"positive"});
  graph.Output("y", {1, 3, 2, 2});
  graph.Output("whole", {12});
  graph.Output("positive", {1, 12});
  return graph;
}

// Four values for each of the three channels of x. The negative fractions tell truncation toward
// zero from rounding down, and the zeros check that Positive compares strictly.
const std::vector<float> kInput = {-1.5F, 0, 2.75F, 3, -7.25F, 1, 0, 0, 9.5F, -0.5F, 2, 4};

std::vector<float> Values(const Feature& feature) {
  const MultiArray values = std::get<MultiArray>(feature.value);
  return {values.begin(), values.end()};
}

TEST(RuntimeModel, GivesIntegersAndTruthValuesAsFloats) {
  const GraphBuilder graph = ThreeResults();
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  const Feature input{"x", MultiArray(kInput)};
  ASSERT_TRUE(loaded.model->ProvideFeatures({&input, 1}));
  const auto result = loaded.model->Predict();
  ASSERT_TRUE(result);
  EXPECT_THAT(Values((*result)[1]), ElementsAre(-1, 0, 2, 3, -7, 1, 0, 0, 9, 0, 2, 4));
  EXPECT_THAT(Values((*result)[2]), ElementsAre(0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1));
  // Scale multiplies the channels by 1, 2 and 3 and Double doubles that, so the factors are 2, 4
  // and 6: -1.5 gives -3, -7.25 gives -29 and 9.5 gives 57.
  EXPECT_THAT(Values((*result)[0]), ElementsAre(-3, 0, 5.5, 6, -29, 4, 0, 0, 57, -3, 12, 24));
}

TEST(RuntimeModel, FailsThePredictionOfAStepThatFails) {
  GraphBuilder graph;
  graph.Input("x", {4});
  graph.Node("Broken", {"x"}, {"a"});
  graph.Node("Double", {"a"}, {"y"});
  graph.Output("y", {4});
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  const std::vector<float> good = {1, 2, 3, 4};
  const std::vector<float> bad = {-1, 2, 3, 4};
  // Broken fails when its first element is negative. The good input comes again after the bad one
  // to show that a failed run leaves the model usable.
  for (const auto& [values, succeeds] : {std::pair{good, true}, {bad, false}, {good, true}}) {
    const Feature input{"x", MultiArray(values)};
    ASSERT_TRUE(loaded.model->ProvideFeatures({&input, 1}));
    const auto result = loaded.model->Predict();
    ASSERT_EQ(result.has_value(), succeeds) << "input starting " << values[0];
    if (succeeds) {
      EXPECT_THAT(Values((*result)[0]), ElementsAre(2, 4, 6, 8));
    }
  }
}

TEST(RuntimeModel, RefusesAModelWhoseFoldingFails) {
  GraphBuilder graph;
  graph.Input("x", {2});
  graph.Constant("c", {2}, {-1, 1});
  // Broken reads only the constant c, so it is computed at load, where the leading -1 makes it
  // fail. Reading x instead would move the failure to the prediction.
  graph.Node("Broken", {"c"}, {"b"});
  graph.Node("Add", {"x", "b"}, {"y"});
  graph.Output("y", {2});
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  EXPECT_FALSE(loaded.model);
  EXPECT_THAT(loaded.errorText, testing::HasSubstr("folding its constants failed"));
}

TEST(RuntimeModel, AllocatesNothingInARun) {
  const GraphBuilder graph = ThreeResults();
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  const Feature input{"x", MultiArray(kInput)};
  // The first run is held to zero as well, so no buffer may be made on first use. The input is
  // built ahead of the count. An Add node would not fit in this graph, because the test Add makes
  // a vector in its run.
  for (int run = 0; run < 3; ++run) {
    const int64_t before = Allocations();
    ASSERT_TRUE(loaded.model->ProvideFeatures({&input, 1}));
    ASSERT_TRUE(loaded.model->Predict());
    EXPECT_EQ(Allocations() - before, 0) << "run " << run;
  }
}

// An image [1, 3, 5, 7] or the same values as an array -> Conv 3 x 3 to 4 channels -> y; and,
// read beside the convolution, an image's first colour plane -> Sigmoid -> s.
GraphBuilder ConvolutionOf(const std::string& kind, bool readTwice) {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 5, 7}, kind);
  std::vector<float> weights(4 * 3 * 3 * 3);
  // 7 divides neither the 9 weights of a plane nor the 27 of an output channel, so the first three
  // planes start at -2.5, -0.5 and 1.5, and mixed-up channels change the results.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 7) - 2.5F;
  graph.Constant("w", {4, 3, 3, 3}, weights);
  SetInts(graph.Node("Conv", {"x", "w"}, {"y"}), "pads", {1, 1, 1, 1});
  graph.Output("y", {1, 4, 5, 7});
  if (readTwice) {
    graph.Node("Sigmoid", {"x"}, {"s"});
    graph.Output("s", {1, 3, 5, 7});
  }
  return graph;
}

// The image's pixels are converted straight into the layout the convolution reads, unless a
// step that wants another layout reads it too: either way the results are those of the array.
TEST(RuntimeModel, GivesAnImageToItsReadersAsItsArrayWould) {
  PixelBuffer image;
  ASSERT_TRUE(image.Allocate(PixelBufferFormat::ARGB32, 7, 5));
  std::vector<float> planes(3 * 5 * 7);
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 7; ++x) {
      for (int32_t c = 0; c < 4; ++c)
        image.Row(y)[4 * x + c] = static_cast<uint8_t>(37 * y + 11 * x + 71 * c);
      // Byte 0 of a pixel is alpha and has no plane, hence the + 1. At y = 2, x = 1 and c = 1 the
      // byte is 74 + 11 + 142 = 227, and it goes to planes[50].
      for (int32_t c = 0; c < 3; ++c) planes[(c * 5 + y) * 7 + x] = image.Row(y)[4 * x + c + 1];
    }
  }
  for (const bool readTwice : {false, true}) {
    std::vector<std::vector<float>> results[2];
    for (const bool asImage : {false, true}) {
      const GraphBuilder graph = ConvolutionOf(asImage ? "image" : "array", readTwice);
      const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features());
      ASSERT_TRUE(loaded.model) << loaded.errorText;
      const Feature input = asImage ? Feature{"x", &image} : Feature{"x", MultiArray(planes)};
      ASSERT_TRUE(loaded.model->ProvideFeatures({&input, 1}));
      const auto result = loaded.model->Predict();
      ASSERT_TRUE(result);
      for (const Feature& output : *result) results[asImage].push_back(Values(output));
    }
    // Exact equality, with no tolerance: the kind of the input must not change a single result.
    EXPECT_EQ(results[true], results[false]) << (readTwice ? "read twice" : "read once");
  }
}

// x [1, 2] -> Double when c > 0, else Scale -> y, chosen at each run.
GraphBuilder ChosenAtRun() {
  GraphBuilder graph;
  graph.Input("x", {1, 2});
  graph.Input("c", {1});
  graph.Node("Positive", {"c"}, {"positive"});
  onnx::NodeProto& choose = graph.Node("If", {"positive"}, {"y"}, "choose");
  SetBranch(choose, "then_branch", "Double", {"x"});
  SetBranch(choose, "else_branch", "Scale", {"x"});
  graph.Output("y", {1, 2});
  return graph;
}

TEST(RuntimeModel, RunsTheBranchThatEachRunPicksAndAllocatesNothing) {
  const GraphBuilder graph = ChosenAtRun();
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(true));
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  // The second element is -8 in both branches, so the first tells them apart: 3 from Double, 1.5
  // from Scale with its factor of 1. The order goes to the other branch and back, and a condition
  // of 0 picks else.
  const struct {
    float condition;
    std::vector<float> y;
  } kRuns[] = {{1, {3, -8}}, {-1, {1.5F, -8}}, {0, {1.5F, -8}}, {2, {3, -8}}};
  const float x[] = {1.5F, -4};
  for (const auto& run : kRuns) {
    const Feature inputs[] = {{"x", MultiArray(x)}, {"c", MultiArray(&run.condition, 1)}};
    const int64_t before = Allocations();
    ASSERT_TRUE(loaded.model->ProvideFeatures(inputs));
    const auto result = loaded.model->Predict();
    // Checked before the call of Values, whose vector would add to the count.
    EXPECT_EQ(Allocations() - before, 0) << "condition " << run.condition;
    ASSERT_TRUE(result);
    EXPECT_EQ(Values((*result)[0]), run.y) << "condition " << run.condition;
  }
}

class LoadWithoutMemory : public testing::TestWithParam<GraphBuilder (*)()> {};

TEST_P(LoadWithoutMemory, ThrowsWhenMemoryRunsOutWhileLoading) {
  const GraphBuilder graph = GetParam()();
  const std::vector<uint8_t> onnx = graph.Onnx();
  const std::vector<uint8_t> features = graph.Features();
  int64_t granted = 0;
  // Each pass lets one more allocation succeed than the last, until a load gets through. Before
  // that the load must throw std::bad_alloc: returning without a model, even with an error text,
  // fails the test. The model bytes are made ahead of the loop because making them allocates too.
  for (bool loaded = false; !loaded; ++granted) {
    FailAllocations(granted, 1);
    try {
      const LoadedModel attempt = LoadRuntimeModel(onnx, features, TestOperators(true));
      loaded = attempt.model != nullptr;
      ASSERT_TRUE(loaded) << "allocation " << granted << ": " << attempt.errorText;
    } catch (const std::bad_alloc&) {
    }
    StopFailingAllocations();
  }
  // granted is raised once more after the load that succeeds, so 21 means that 20 loads threw
  // first.
  EXPECT_GT(granted, 20);
}

INSTANTIATE_TEST_SUITE_P(Graphs, LoadWithoutMemory, testing::Values(ThreeResults, ChosenAtRun));

}  // namespace
}  // namespace ns_qim::test
