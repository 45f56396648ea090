// The rewrites of a graph before preparation: where each applies, and where not, and what it
// leaves of the graph. That the rewritten graph computes the same is for the operator cases to
// show.
#include "runtime/graph_rules.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "runtime/onnx_import.h"
#include "tests/runtime/graph_builder.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

void SetString(onnx::NodeProto& node, const std::string& name, const std::string& value) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto::STRING);
  attribute.set_s(value);
}

// One Resize that feeds one Conv, and whether the convolution is expected to move before it.
struct ResizeRow {
  const char* name;
  // One factor for each axis of x: batch, channels, height, width.
  std::vector<float> scales;
  std::string coordinates;
  std::vector<int64_t> kernel;  // Of the convolution.
  int64_t group;
  // Adds an Identity that reads the resampled value, whose copy is a result of the graph as well.
  bool secondReader;
  bool moves;
};

// The first row is the one that moves. Each later row changes a single property of it, so a row
// that fails points to the condition that the rule has missed.
const ResizeRow kResizeRows[] = {
    {"a 1 x 1 convolution after an enlargement",
     {1, 1, 2, 2},
     "half_pixel",
     {1, 1},
     1,
     false,
     true},
    {"a 3 x 3 convolution", {1, 1, 2, 2}, "half_pixel", {3, 3}, 1, false, false},
    {"a grouped convolution", {1, 1, 2, 2}, "half_pixel", {1, 1}, 2, false, false},
    {"a shrinking", {1, 1, 0.5F, 0.5F}, "half_pixel", {1, 1}, 1, false, false},
    {"a resampling that scales the channels", {1, 2, 2, 2}, "half_pixel", {1, 1}, 1, false, false},
    {"a crop that puts a constant outside",
     {1, 1, 2, 2},
     "tf_crop_and_resize",
     {1, 1},
     1,
     false,
     false},
    {"an enlargement that a second node reads", {1, 1, 2, 2}, "half_pixel", {1, 1}, 1, true, false},
};

// Only the structure is compared: the order of the operators and, where the convolution moves, the
// values that link them.
TEST(GraphRules, AOneByOneConvolutionMovesBeforeTheEnlargementThatFeedsIt) {
  for (const ResizeRow& row : kResizeRows) {
    GraphBuilder graph;
    graph.Input("x", {1, 4, 3, 5});
    graph.Constant("scales", {4}, row.scales);
    // Resize takes its scales as the third input, so the second place has to be filled.
    onnx::NodeProto& resize = graph.Node("Resize", {"x", "", "scales"}, {"big"});
    SetString(resize, "mode", "linear");
    SetString(resize, "coordinate_transformation_mode", row.coordinates);
    const int64_t taps = row.kernel[0] * row.kernel[1];
    // Weights are laid out as result channels, source channels per group, height, width. With two
    // groups that is 6 x 2 x 1 x 1, or 12 values; with the 3 x 3 kernel it is 6 x 4 x 3 x 3, or
    // 216.
    graph.Constant("w", {6, 4 / row.group, row.kernel[0], row.kernel[1]},
                   std::vector<float>(6 * 4 / row.group * taps, 0.5F));
    onnx::NodeProto& conv = graph.Node("Conv", {"big", "w"}, {"y"});
    SetInts(conv, "kernel_shape", row.kernel);
    // Half the kernel on all four sides keeps height and width as they are: 0 for a kernel of 1,
    // and 1 for a kernel of 3.
    SetInts(conv, "pads", std::vector<int64_t>(4, row.kernel[0] / 2));
    onnx::AttributeProto& group = *conv.add_attribute();
    group.set_name("group");
    group.set_type(onnx::AttributeProto::INT);
    group.set_i(row.group);
    graph.Output("y", {1, 6, 6, 10});
    if (row.secondReader) {
      // Were the convolution moved, nothing would compute the enlarged source that this node still
      // needs.
      graph.Node("Identity", {"big"}, {"copy"});
      graph.Output("copy", {1, 4, 6, 10});
    }

    runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), graph.Description());
    runtime::ApplyGraphRules(imported);
    std::vector<std::string> order;
    for (const runtime::GraphNode& node : imported.nodes) {
      // The second reader is passed over, so that its row compares the same two operators as the
      // others.
      if (node.opType != "Identity") order.push_back(node.opType);
    }
    if (row.moves) {
      EXPECT_THAT(order, ElementsAre("Conv", "Resize")) << row.name;
      // The convolution reads the graph's input, and the resampling writes the graph's result.
      EXPECT_EQ(imported.nodes[0].inputs[0], imported.inputs[0]) << row.name;
      EXPECT_EQ(imported.nodes[1].outputs[0], imported.outputs[0]) << row.name;
      // The value between the two is now the small convolved one, with the convolution as its
      // writer.
      EXPECT_EQ(imported.nodes[1].inputs[0], imported.nodes[0].outputs[0]) << row.name;
    } else {
      EXPECT_THAT(order, ElementsAre("Resize", "Conv")) << row.name;
    }
  }
}

// A convolution of 4 to 6 channels over x, its weights "w" and bias "b", writing "c".
void AddConvolution(GraphBuilder& graph, const std::string& output = "c") {
  graph.Constant("w", {6, 4, 1, 1}, std::vector<float>(24, 0.5F));
  graph.Constant("b", {6}, std::vector<float>(6, 0.25F));
  graph.Node("Conv", {"x", "w", "b"}, {output});
}

// A graph around a convolution that writes "y", and what the rules must leave of it.
struct FoldRow {
  const char* name;
  // A plain function pointer, which the test can compare to pick out the row with padding for its
  // further checks.
  void (*build)(GraphBuilder& graph);
  std::vector<std::string> remaining;  // The operators left, in order.
  std::vector<std::string> constants;  // The constants kept from the file.
};

// With ones for its four constants the normalisation gives c back, but for its epsilon, so the
// chain amounts to 2c + 1: weights of 0.5 act as 1, and the bias of 0.25 as 1.5. The file's own
// weights and bias then have no reader left, which is why the row expects no constants.
void BuildNormalisationChain(GraphBuilder& graph) {
  AddConvolution(graph);
  for (const char* name : {"scale", "bias", "mean", "var"}) {
    graph.Constant(name, {6}, std::vector<float>(6, 1.0F));
  }
  graph.Node("BatchNormalization", {"c", "scale", "bias", "mean", "var"}, {"n"});
  // The shape {6, 1, 1} lines up with channels, height and width, so this is one factor per
  // channel.
  graph.Constant("k", {6, 1, 1}, std::vector<float>(6, 2.0F));
  graph.Node("Mul", {"n", "k"}, {"m"});
  graph.Constant("s", {}, {1.0F});
  // The constant comes first here and second in the product above, so the fold has to find it on
  // either side.
  graph.Node("Add", {"s", "m"}, {"y"});
}

// The product still folds, but the second convolution needs the unscaled weights. The scaled ones
// must therefore be new constants, with "w" and "b" kept as they were; only "k" loses its last
// reader.
void BuildSharedWeights(GraphBuilder& graph) {
  AddConvolution(graph);
  graph.Constant("k", {}, {2.0F});
  graph.Node("Mul", {"c", "k"}, {"y"});
  graph.Node("Conv", {"x", "w", "b"}, {"z"});
  graph.Output("z", {1, 6, 3, 5});
}

// Folding the product into the convolution would hand scaled values to the Relu, so the graph must
// stay whole, constants included.
void BuildSecondReader(GraphBuilder& graph) {
  AddConvolution(graph);
  graph.Constant("k", {}, {2.0F});
  graph.Node("Mul", {"c", "k"}, {"y"});
  graph.Node("Relu", {"c"}, {"z"});
  graph.Output("z", {1, 6, 3, 5});
}

void BuildPaddedConvolution(GraphBuilder& graph) {
  // Built by hand because Constant writes floats, and Pad takes its amounts as 64-bit integers.
  onnx::TensorProto& pads = *graph.model.mutable_graph()->add_initializer();
  pads.set_name("p");
  pads.set_data_type(onnx::TensorProto::INT64);
  pads.add_dims(8);
  // The amounts before each axis come first, then those after: 1 above, 2 to the left, 3 below and
  // 4 to the right. Batch and channels get none, as a convolution could not take over padding
  // there.
  for (const int64_t amount : {0, 0, 1, 2, 0, 0, 3, 4}) pads.add_int64_data(amount);
  graph.Node("Pad", {"x", "p"}, {"q"});
  graph.Constant("w", {6, 4, 3, 3}, std::vector<float>(216, 0.5F));
  onnx::NodeProto& conv = graph.Node("Conv", {"q", "w"}, {"y"});
  // In the order top, left, bottom, right. Added to the amounts of the Pad this gives 1 + 1, 2 +
  // 0, 3 + 0 and 4 + 1, the 2, 2, 3, 5 that the test expects. The two lists differ from side to
  // side, so a mixed-up order would show.
  SetInts(conv, "pads", {1, 0, 0, 1});
}

const FoldRow kFoldRows[] = {
    {"a chain of normalisation, scale and shift", BuildNormalisationChain, {"Conv"}, {}},
    {"weights that a second convolution reads", BuildSharedWeights, {"Conv", "Conv"}, {"w", "b"}},
    {"a convolution whose result a second node reads",
     BuildSecondReader,
     {"Conv", "Mul", "Relu"},
     {"w", "b", "k"}},
    {"a zero padding", BuildPaddedConvolution, {"Conv"}, {"w"}},
};

TEST(GraphRules, NodesFoldIntoTheConvolutionBesideThemAndDropWhatOnlyTheyRead) {
  for (const FoldRow& row : kFoldRows) {
    GraphBuilder graph(17);
    graph.Input("x", {1, 4, 3, 5});
    row.build(graph);
    graph.Output("y", {1, 6, 3, 5});

    runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), graph.Description());
    runtime::ApplyGraphRules(imported);
    std::vector<std::string> remaining;
    for (const runtime::GraphNode& node : imported.nodes) {
      // A folded node stays as an empty place, so that the nodes keep their numbers.
      if (node.opType != "Constant") {
        remaining.push_back(node.opType);
      } else {
        EXPECT_TRUE(node.inputs.empty() && node.outputs.empty()) << row.name;
      }
    }
    EXPECT_EQ(remaining, row.remaining) << row.name;
    std::vector<std::string> kept;
    for (const auto& [value, tensor] : imported.constants) {
      const std::string& name = imported.valueNames[value];
      // No constant that the build functions declare has a space in its name, so this keeps those
      // and passes over values named with one.
      if (name.find(' ') == std::string::npos) kept.push_back(name);
    }
    EXPECT_EQ(kept, row.constants) << row.name;
    if (row.build == BuildPaddedConvolution) {
      // The emptied Pad still holds place 0, so the convolution is found at place 1.
      const runtime::GraphNode& conv = imported.nodes[1];
      EXPECT_EQ(conv.inputs[0], imported.inputs[0]) << "the convolution reads what was padded";
      // The pads are the one attribute that the build function sets. The assertion stops the test
      // before it would read the integers of some other attribute.
      ASSERT_EQ(conv.attributes[0].first, "pads");
      EXPECT_THAT(conv.attributes[0].second.ints, ElementsAre(2, 2, 3, 5));
    }
  }
}

// Layer normalisation over the last axis of x (2, 3, 8) as an exporter for opsets before 17
// writes it, varied by the row's fields.
struct LayerChainRow {
  const char* name;
  std::vector<int64_t> axes;  // Of both means.
  float exponent;             // Of the square; 0 squares by a product instead.
  bool bias;
  bool scaleThroughIdentity;  // As an exporter shares one constant between layers.
  // Makes the difference a result of the graph, which counts as a reader beside the chain.
  bool differenceReadAgain;
  bool joins;
};

// The first three rows are spellings that must join. Each of the last three breaks one condition
// of the first row: the axis, the exponent, or the difference being read by the chain alone.
const LayerChainRow kLayerChainRows[] = {
    {"the chain with scale and bias", {-1}, 2, true, false, false, true},
    {"a square by a product, a scale alone", {-1}, 0, false, false, false, true},
    {"a scale that an Identity copies", {-1}, 2, true, true, false, true},
    {"means over another axis", {1}, 2, true, false, false, false},
    {"a power other than two", {-1}, 3, true, false, false, false},
    {"a difference that a second node reads", {-1}, 2, true, false, true, false},
};

TEST(GraphRules, ALayerNormalisationWrittenOutBecomesOneNode) {
  for (const LayerChainRow& row : kLayerChainRows) {
    GraphBuilder graph;
    graph.Input("x", {2, 3, 8});
    // ReduceMean keeps the reduced axis with extent 1 by default, so a mean of shape (2, 3, 1)
    // broadcasts against x. At the builder's default opset, 13, the axes are still an attribute;
    // opset 18 made them an input.
    SetInts(graph.Node("ReduceMean", {"x"}, {"m"}), "axes", row.axes);
    graph.Node("Sub", {"x", "m"}, {"d"});
    if (row.exponent == 0) {
      // The square reads the difference twice, and the division below reads it again, so the rule
      // has to count these as readers within the chain.
      graph.Node("Mul", {"d", "d"}, {"p"});
    } else {
      graph.Constant("two", {}, {row.exponent});
      graph.Node("Pow", {"d", "two"}, {"p"});
    }
    SetInts(graph.Node("ReduceMean", {"p"}, {"v"}), "axes", row.axes);
    graph.Constant("epsilon", {}, {1e-5F});
    graph.Node("Add", {"v", "epsilon"}, {"s"});
    graph.Node("Sqrt", {"s"}, {"r"});
    graph.Node("Div", {"d", "r"}, {"n"});
    graph.Constant("gamma", {8}, std::vector<float>(8, 1.5F));
    if (row.scaleThroughIdentity) graph.Node("Identity", {"gamma"}, {"shared"});
    // Without a bias the chain ends here, and the product itself is the graph's result.
    graph.Node("Mul", {"n", row.scaleThroughIdentity ? "shared" : "gamma"},
               {row.bias ? "scaled" : "y"});
    if (row.bias) {
      // The bias has a leading extent of 1, unlike the scale, and is the first operand of its sum,
      // so the join must accept both forms.
      graph.Constant("beta", {1, 8}, std::vector<float>(8, 0.5F));
      graph.Node("Add", {"beta", "scaled"}, {"y"});
    }
    graph.Output("y", {2, 3, 8});
    if (row.differenceReadAgain) graph.Output("d", {2, 3, 8});

    runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), graph.Description());
    runtime::ApplyGraphRules(imported);
    std::vector<std::string> remaining;
    const runtime::GraphNode* joined = nullptr;
    for (const runtime::GraphNode& node : imported.nodes) {
      // Constant stands for the places that joined nodes leave empty. An Identity may remain or
      // not; the test does not hold the rule to either.
      if (node.opType == "Constant" || node.opType == "Identity") continue;
      remaining.push_back(node.opType);
      if (node.opType == "LayerNormalization") joined = &node;
    }
    // For these rows only the absence of a joined node is checked, not which operators remain.
    if (!row.joins) {
      EXPECT_EQ(joined, nullptr) << row.name;
      continue;
    }
    EXPECT_THAT(remaining, ElementsAre("LayerNormalization")) << row.name;
    ASSERT_NE(joined, nullptr) << row.name;
    // The source and the scale, then the bias where there is one.
    EXPECT_EQ(joined->inputs.size(), row.bias ? 3U : 2U) << row.name;
    EXPECT_EQ(joined->inputs[0], imported.inputs[0]) << row.name;
    EXPECT_EQ(joined->outputs[0], imported.outputs[0]) << row.name;
    const runtime::Attribute* epsilon = joined->FindAttribute("epsilon");
    ASSERT_NE(epsilon, nullptr) << row.name;
    // Compared exactly, since the constant must pass from the graph into the attribute unchanged.
    EXPECT_EQ(epsilon->f, 1e-5F) << row.name;
  }
}

// A written-out layer normalisation of the sum a + b, and whether the sum is expected to join it.
struct SumChainRow {
  const char* name;
  bool constantAddend;
  bool sumReadAgain;
  std::vector<std::string> remaining;  // The operators left, in order.
};

// In every row the chain itself becomes one node. The rows differ in whether the Add before it
// goes in too, which takes two computed addends and no other reader of the sum.
const SumChainRow kSumChainRows[] = {
    {"a sum of two values", false, false, {"SumLayerNormalization"}},
    {"a sum that a second node reads", false, true, {"Add", "LayerNormalization"}},
    {"a sum with a constant", true, false, {"Add", "LayerNormalization"}},
};

TEST(GraphRules, ALayerNormalisationTakesInTheSumThatOnlyItReads) {
  for (const SumChainRow& row : kSumChainRows) {
    GraphBuilder graph;
    graph.Input("a", {2, 3, 8});
    if (row.constantAddend) {
      graph.Constant("b", {8}, std::vector<float>(8, 0.25F));
    } else {
      // One axis fewer than "a", so the sum that is taken in also broadcasts.
      graph.Input("b", {3, 8});
    }
    graph.Node("Add", {"a", "b"}, {"x"});
    SetInts(graph.Node("ReduceMean", {"x"}, {"m"}), "axes", {-1});
    graph.Node("Sub", {"x", "m"}, {"d"});
    graph.Node("Mul", {"d", "d"}, {"p"});
    SetInts(graph.Node("ReduceMean", {"p"}, {"v"}), "axes", {-1});
    graph.Constant("epsilon", {}, {1e-5F});
    graph.Node("Add", {"v", "epsilon"}, {"s"});
    graph.Node("Sqrt", {"s"}, {"r"});
    graph.Node("Div", {"d", "r"}, {"n"});
    graph.Constant("gamma", {8}, std::vector<float>(8, 1.5F));
    // There is no bias, so the joined node has just three inputs to check.
    graph.Node("Mul", {"n", "gamma"}, {"y"});
    graph.Output("y", {2, 3, 8});
    // As a result of the graph the sum has to exist as a value of its own, so its Add must stay.
    if (row.sumReadAgain) graph.Output("x", {2, 3, 8});

    runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), graph.Description());
    runtime::ApplyGraphRules(imported);
    std::vector<std::string> remaining;
    const runtime::GraphNode* joined = nullptr;
    for (const runtime::GraphNode& node : imported.nodes) {
      if (node.opType == "Constant" || node.opType == "Identity") continue;
      remaining.push_back(node.opType);
      if (node.opType == "SumLayerNormalization") joined = &node;
    }
    EXPECT_EQ(remaining, row.remaining) << row.name;
    // A row that should have joined has already failed the comparison above, so leaving here hides
    // nothing.
    if (!joined) continue;
    // The addends, then the scale.
    ASSERT_EQ(joined->inputs.size(), 3U) << row.name;
    EXPECT_EQ(joined->inputs[0], imported.inputs[0]) << row.name;
    EXPECT_EQ(joined->inputs[1], imported.inputs[1]) << row.name;
    EXPECT_EQ(joined->outputs[0], imported.outputs[0]) << row.name;
  }
}

// The global average of a convolution's result plus an enlarged second input.
struct MeanRow {
  const char* name;
  std::string coordinates;
  bool sumReadTwice;
  std::vector<std::string> order;  // The operators left, in order, less the convolution.
};

// The average may move before the enlargement only if every source element has the same total
// weight in the enlarged result. Doubling three elements with half-pixel coordinates gives the
// first 1 + 0.75 + 0.25 and the middle one 0.25 + 0.75 + 0.75 + 0.25, both 2, so the mean is kept.
// With aligned corners the totals are unequal, and the rewrite would change the result.
const MeanRow kMeanRows[] = {
    {"a sum with a half-pixel enlargement",
     "half_pixel",
     false,
     {"GlobalAveragePool", "GlobalAveragePool", "Resize", "Add"}},
    {"an enlargement that weighs the corners more",
     "align_corners",
     false,
     {"Resize", "Add", "GlobalAveragePool"}},
    {"a sum that a second node reads", "half_pixel", true, {"Resize", "Add", "GlobalAveragePool"}},
};

TEST(GraphRules, TheMeanOfASumWithAnEnlargementAveragesTheSmallOperand) {
  for (const MeanRow& row : kMeanRows) {
    GraphBuilder graph;
    graph.Input("x", {1, 4, 6, 8});
    // Already has the six channels of the convolution's result; doubling its 3 x 4 gives the 6 x 8
    // that the sum needs.
    graph.Input("s", {1, 6, 3, 4});
    graph.Constant("w", {6, 4, 1, 1}, std::vector<float>(24, 0.5F));
    graph.Node("Conv", {"x", "w"}, {"c"});
    graph.Constant("scales", {4}, {1, 1, 2, 2});
    onnx::NodeProto& resize = graph.Node("Resize", {"s", "", "scales"}, {"u"});
    SetString(resize, "mode", "linear");
    SetString(resize, "coordinate_transformation_mode", row.coordinates);
    graph.Node("Add", {"c", "u"}, {"sum"});
    graph.Node("GlobalAveragePool", {"sum"}, {"y"});
    graph.Output("y", {1, 6, 1, 1});
    // The full-size sum is then needed anyway, so the enlargement cannot be spared.
    if (row.sumReadTwice) graph.Output("sum", {1, 6, 6, 8});

    runtime::ImportedGraph imported = runtime::ImportOnnx(graph.Onnx(), graph.Description());
    runtime::ApplyGraphRules(imported);
    std::vector<std::string> order;
    for (const runtime::GraphNode& node : imported.nodes) {
      if (node.opType != "Conv") order.push_back(node.opType);
    }
    EXPECT_EQ(order, row.order) << row.name;
    // Only the rewritten graph has four operators here, the second average being the additional
    // one. The places below count the convolution too, which the list leaves out: it stands at 1,
    // between the two averages, and the Add at 4.
    if (order.size() == 4) {
      // One average reads the resampling's source, a graph input, before every node; the other
      // the convolution, right after it; and the sum of the two is the graph's result.
      EXPECT_EQ(imported.nodes[0].inputs[0], imported.inputs[1]) << row.name;
      EXPECT_EQ(imported.nodes[2].inputs[0], imported.nodes[1].outputs[0]) << row.name;
      EXPECT_EQ(imported.nodes[4].outputs[0], imported.outputs[0]) << row.name;
    }
  }
}

}  // namespace
}  // namespace ns_qim::test
