/*
 * Feeds YAML text to the loader through LoadedModel and checks the layers, the weight record and
 * the error code that come out. WithNode puts a node behind a Tanh in a small document, and
 * LastLayer then finds the node's own layer at index 1. One test also runs a whole net against the
 * plain evaluator. The others look at refused nodes, malformed or oversized documents, number
 * parsing and the way from a download to the cached weights.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <locale>

#include "tests/graph/loaders/loaded_model.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

Description Yaml(const std::string& text, size_t weightBytes = 8) {
  return {ModelFileType::GRAPH_YAML, text, Bytes(weightBytes)};
}

// A Tanh, then the given node with one chunk.
Description WithNode(const std::string& node, const std::string& inShape = "[1, 8, 3, 5]") {
  // The text of `node` lands right after op_type, so it can bring further keys along: "Cast, to:
  // UINT8" also sets `to`. The weight chunk is there for each operator, whether it has a use for
  // weights or not.
  return Yaml(
      "graph: {inputs: [], outputs: [], nodes: [\n"
      "{op_type: Tanh, inputs: [{name: x}], outputs: [{name: in, shape: [1]}]},\n"
      "{op_type: " +
      node + ", inputs: [{name: in, shape: " + inShape +
      "}, {name: other, shape: [7]}], outputs: [{name: out, shape: [1, 2]}],\n"
      "weights: [{byte_size_in_bin: 128, byte_size_valid: 100}]}]}");
}

template <typename Kind>
const Kind& LastLayer(const LoadedModel& model) {
  // The reference points into the model's graph and is valid only as long as the model, which for
  // a temporary is the end of the full expression. A layer of another type makes the cast throw.
  return dynamic_cast<const Kind&>(*model.graph->layers.at(1));
}

std::string Repeat(const std::string& text, size_t count) {
  std::string repeated;
  while (count--) repeated += text;
  return repeated;
}

TEST(YamlModel, EveryOperatorOfTheEngineComputesWhatWasDescribed) {
  ReferenceNet net;
  // The stem has 8 channels of 9x12: height (17 + 2 - 3) / 2 + 1 = 9 and width (12 + 4 - 5) / 1 +
  // 1 = 12.
  const auto stem =
      net.Activate(net.Conv(net.Input("input", {1, 3, 17, 12}), 8,
                            {.kernel = {3, 5}, .strides = {2, 1}, .pads = {1, 2}, .hasBias = true}),
                   ACTIVATION_ReLU6);
  // A kernel of 3 dilated by 2 spans 5 rows, and a pad of 2 on both sides makes up for that at
  // stride 1. The result keeps the shape of the stem, so the two can be summed.
  const auto grouped =
      net.Conv(stem, 8, {.kernel = {3, 1}, .pads = {2, 0}, .dilations = {2, 1}, .groups = 2});
  const auto sum = net.Sum({stem, net.Activate(grouped, ACTIVATION_Tanh), stem});
  const auto joined = net.Concat({sum, grouped}, 2);
  const auto features = net.Flatten(net.PoolPlane(joined, POOLING_Average));
  net.Output("map", joined);
  net.Output("scores", net.Dense(net.Dense(features, 6, true), 5, false));

  // One set of expected values serves both precisions because Weights() rounds to numbers that a
  // half float holds exactly.
  const std::pair<TensorType, size_t> layouts[] = {
      {TensorType::F32, 0}, {TensorType::F16, 0}, {TensorType::F16, 6}};
  for (const auto& [precision, filler] : layouts) {
    SCOPED_TRACE(testing::Message() << "type " << int(precision) << ", filler " << filler);
    ExpectComputes(DescribeAsYaml(net, net.Weights(), precision, filler), net);
  }
}

TEST(YamlModel, OperatorsThatTheEngineLacksAreStillTranslated) {
  // Type names are matched with their case: `UINT8` gives 1 while `uint8` gives 0.
  EXPECT_EQ(LastLayer<CastLayer>(LoadedModel(WithNode("Cast, to: UINT8"))).to, 1u);
  EXPECT_EQ(LastLayer<CastLayer>(LoadedModel(WithNode("Cast, to: uint8"))).to, 0u);
  EXPECT_THAT(LastLayer<MulLayer>(LoadedModel(WithNode("Mul"))).inputs, ElementsAre("in", "other"));
  EXPECT_EQ(LastLayer<ResampleLayer>(LoadedModel(WithNode("Resize, mode: linear"))).mode, 1u);

  const LoadedModel prelu(WithNode("PRelu"));
  EXPECT_EQ(LastLayer<ActivationLayer>(prelu).activationType, ACTIVATION_PRelu);
  // The input is [1, 8, 3, 5]; the shape found here is that of the output.
  EXPECT_THAT(LastLayer<Layer>(prelu).inShape, ElementsAre(1, 2));

  const LoadedModel shuffle(WithNode("DepthToSpace, blocksize: 2, mode: CRD"));
  EXPECT_EQ(LastLayer<DepthToSpaceLayer>(shuffle).blockSize, 2u);
  EXPECT_TRUE(LastLayer<DepthToSpaceLayer>(shuffle).crdMode);

  const LoadedModel pad(WithNode("Pad, start_padding: [1, 2], end_padding: [3, 4], mode: edge"));
  EXPECT_THAT(LastLayer<PaddingLayer>(pad).startPadding, ElementsAre(1, 2));
  EXPECT_THAT(LastLayer<PaddingLayer>(pad).endPadding, ElementsAre(3, 4));
  EXPECT_TRUE(LastLayer<PaddingLayer>(pad).edgeMode);
}

TEST(YamlModel, ARefusedNodeLeavesTheLayersBeforeItUntouched) {
  // The Gemm rows lie on both sides of the tolerance for alpha and beta: 0.999 and 1.0005 pass as
  // 1, 1.001 does not, and NaN is refused with the same code.
  const std::string gemm = "Gemm, has_bias: true, transB: 1, ";
  const struct {
    std::string node, inShape;
    uint32_t code;
  } rows[] = {
      {"Relu", "[1, 8]", 0xFECAFFBC},
      {"Flatten, axis: 2", "[1, 8, 1, 1]", 0},
      {"Flatten, axis: 1", "[1, 8]", 0},
      {"Flatten, axis: 0", "[1, 8]", 0xFF2EFFBC},
      {"Flatten, axis: first", "[1, 8]", 0xFE7BFFBC},
      {gemm + "alpha: 0.999, beta: 1.0005", "[1, 8]", 0},
      {gemm + "alpha: 1.001, beta: 1", "[1, 8]", 0xFF17FFBC},
      {gemm + "alpha: 1, beta: .nan", "[1, 8]", 0xFF17FFBC},
      {"Gemm, has_bias: true, alpha: 2, beta: 1", "[1, 8]", 0xFE7BFFBC},  // The missing key wins.
      {"GlobalAveragePool", "[1, 8]", 0xFF0AFFBC},
      {"Resize", "[1, 8]", 0xFE7BFFBC},
      {"Concat, axis: 1", "8", 0xFE7BFFBC},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.node + " on " + row.inShape);
    const LoadedModel model(WithNode(row.node, row.inShape));
    EXPECT_CODE(model.result, row.code);
    EXPECT_EQ(model.record.weights.data != nullptr, row.code == 0);
    // Has to hold before the next line may index the layers. A refused node leaves just the Tanh.
    ASSERT_EQ(model.graph->layers.size(), row.code == 0 ? 2u : 1u);
    // The node's weight chunk must not end up on the Tanh before it.
    EXPECT_TRUE(model.graph->layers[0]->weightChunks.empty());
  }
}

TEST(YamlModel, EachFaultOfTheDocumentHasItsCode) {
  // Keys without a value are YAML nulls, which the loader takes as empty lists: the frame closed
  // at once loads with code 0.
  const std::string frame = "graph: {inputs: , outputs: , nodes: ";
  const std::pair<std::string, uint32_t> rows[] = {
      {"# nothing", 0xFFA6FFBC},
      {"graph: {inputs: [], outputs: []}", 0xFF9EFFBC},
      {"graph: [", 0xFE80FFBC},
      {"text", 0xFE7BFFBC},
      {"precision: [f16]", 0xFE7BFFBC},
      {"graph: {inputs: [{name: x, shape: [1]}], outputs: , nodes: }", 0xFE7BFFBC},
      {frame + "}", 0},
      {frame + "[{op_type: Mul, outputs: [{name: y, shape: [1]}]}]}", 0},
      {frame + "[{op_type: Tanh, outputs: [{name: y, shape: [1]}]}]}", 0xFE7BFFBC},
      {frame + "[{op_type: Relu, weights: [{byte_size_in_bin: 2, byte_size_valid: 2}]}]}",
       0xFECAFFBC},
  };
  for (const auto& [text, code] : rows) EXPECT_CODE(LoadedModel(Yaml(text)).result, code) << text;
}

TEST(YamlModel, ADocumentCannotExhaustTheStackOrMemory) {
  // Each level names the one before it twice, so a63 stands for 2^63 copies of a0 in a short text.
  std::string doubling = "a0: &a0 [1]\n";
  for (int i = 1; i < 64; ++i) {
    const std::string name = "a" + std::to_string(i);
    const std::string before = "*a" + std::to_string(i - 1);
    doubling += name + ": &" + name + " [" + before + ", " + before + "]\n";
  }
  const std::string frame = "graph: {inputs: , outputs: , nodes: ";
  // 2000 aliases of a node that holds 2000 aliases of an input make 4 million inputs. With 2000
  // dimensions in each shape that is 8 billion numbers from a text of about 22 kilobytes.
  const auto manyNodes = [&](const std::string& input) {
    return "input: &i " + input + "\nnode: &n {op_type: Concat, axis: 1, outputs: [{name: y}], " +
           "inputs: [" + Repeat("*i, ", 2000) + "]}\n" + frame + "[" + Repeat("*n, ", 2000) + "]}";
  };
  const std::pair<const char*, std::string> rows[] = {
      {"deep flow", "a: " + Repeat("[", 300) + Repeat("]", 300)},
      {"deep block", Repeat("- ", 100000)},
      {"endless brackets", Repeat("[", 5000000)},
      {"doubling aliases", doubling},
      {"alias inside itself", frame + "&nodes [*nodes]}"},
      {"multiplied shapes", manyNodes("{name: x, shape: [" + Repeat("1, ", 2000) + "]}")},
      {"multiplied name", "a: &a " + Repeat("x", 1000000) + "\nb: [" + Repeat("*a, ", 2000) + "]"},
  };
  for (const auto& [name, text] : rows) {
    EXPECT_CODE(LoadedModel(Yaml(text)).result, 0xFE80FFBC) << name;
  }

  // Limits on aliases must still let plain reuse through: one small node named 2000 times loads as
  // 2000 layers.
  const LoadedModel ordinary(Yaml("node: &n {op_type: Add, outputs: [{name: y, shape: [1]}]}\n" +
                                  frame + "[" + Repeat("*n, ", 2000) + "]}"));
  ASSERT_CODE(ordinary.result, kSuccess);
  EXPECT_EQ(ordinary.graph->layers.size(), 2000u);
}

TEST(YamlModel, PrecisionDecidesHowTheBlobIsCounted) {
  const struct {
    std::string line;
    TensorType type;
    uint32_t count;
  } rows[] = {{"", TensorType::F32, 250},
              {"precision: f16\n", TensorType::F16, 500},
              {"precision: F16\n", TensorType::F32, 250}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // 1001 bytes are not a whole number of elements, and the remainder is dropped: 1001 / 4 = 250
    // and 1001 / 2 = 500.
    const LoadedModel model(Yaml(row.line + "graph: {inputs: , outputs: , nodes: }", 1001));
    EXPECT_EQ(model.record.weights.type, row.type);
    EXPECT_EQ(model.record.weights.count, row.count);
    EXPECT_EQ(model.record.fp32Weights, row.type == TensorType::F32 ? 1u : 0u);
  }
}

TEST(YamlModel, TheLocaleOfTheHostDoesNotChangeNumbers) {
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale previous = std::locale::global({std::locale(), new DecimalComma});
  const LoadedModel model(WithNode("Clip, min: 0.5, max: .inf"));
  // Restored before the first assertion, which could leave the test early and keep the decimal
  // comma for the tests that follow.
  std::locale::global(previous);
  ASSERT_CODE(model.result, kSuccess);
  EXPECT_EQ(LastLayer<ClipLayer>(model).min, 0.5);
  EXPECT_TRUE(std::isinf(LastLayer<ClipLayer>(model).max));
}

TEST(YamlModel, AVersionedModelComesFromItsDownload) {
  const Sandbox sandbox;
  ModelCaches caches;
  CpuModelInfo record{.name = "model", .version = "132.00000000"};
  std::unique_ptr<NetDescriptor> graph;
  EXPECT_CODE(LoadYamlModel(caches, record, graph, 132), 0xEF24FF00);
  EXPECT_EQ(record.graph, nullptr);

  sandbox.InstallDownload("model", "132.20250101.bin", WithNode("Add").Container());
  EXPECT_CODE(LoadYamlModel(caches, record, graph, 132), kSuccess);
  EXPECT_EQ(record.graph, graph.get());
  // The record points into the cache's own buffer, so the caches must outlive the use of the
  // record.
  EXPECT_EQ(record.weights.data, caches.byteCache.at("model____qv_weight").data());
  EXPECT_EQ(record.weights.count, 2u);
}

TEST(YamlModel, OnlyOutputsTakeTheirLayoutFromTheirRank) {
  // Input and output name the same blob with the same rank, so the difference in layout comes from
  // their role alone. The case of the type name matters here as well.
  const LoadedModel model(
      Yaml("graph: {inputs: [{name: x, type: UINT8, shape: [1, 10]}], nodes: ,\n"
           "        outputs: [{name: x, type: uint8, shape: [1, 10]}]}"));
  EXPECT_EQ(model.graph->inputs.at(0)->layout, LAYOUT_NCHW);
  EXPECT_TRUE(model.graph->inputs[0]->isUint8);
  EXPECT_EQ(model.graph->outputs.at(0)->layout, LAYOUT_NC);
  EXPECT_FALSE(model.graph->outputs[0]->isUint8);
}

}  // namespace
}  // namespace ns_qim::test
