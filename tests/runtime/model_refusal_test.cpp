// Every graph that cannot run is refused whole, with a line that says where and why.
#include <gmock/gmock.h>

#include <functional>

#include "runtime/runtime_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/runtime/test_operators.h"

namespace ns_qim::test {
namespace {

// x [1, 4] -> Double -> y, spoilt by a flaw.
struct Flaw {
  const char* name;
  std::function<void(GraphBuilder&)> spoil;
  // The whole error text, compared for equality, so a change of wording in the runtime has to be
  // made here too.
  const char* line;
  int opset = 13;
};

// Double comes from the operators that the tests pass in, not from the ONNX standard. Its node is
// named "double", which is how most messages here begin.
GraphBuilder Doubling(int opset) {
  GraphBuilder graph(opset);
  graph.Input("x", {1, 4});
  graph.Node("Double", {"x"}, {"y"}, "double");
  graph.Output("y", {1, 4});
  return graph;
}

onnx::NodeProto& First(GraphBuilder& graph) {
  return *graph.model.mutable_graph()->mutable_node(0);
}

// Adds w and makes the node read it in place of x. What comes back is initializer 0, so a row that
// calls this twice changes the same tensor both times.
onnx::TensorProto& Weights(GraphBuilder& graph) {
  graph.Constant("w", {1, 4}, {1, 2, 3, 4});
  First(graph).set_input(0, "w");
  return *graph.model.mutable_graph()->mutable_initializer(0);
}

// The first node becomes `opType` with a subgraph under `attribute` that doubles `read`.
onnx::GraphProto& Subgraph(GraphBuilder& graph, const char* opType, const char* attribute,
                           const char* read) {
  // The outer node keeps its input x and its output y; only its operator changes and one attribute
  // is added. A row that wants another operator has to set it after this call.
  First(graph).set_op_type(opType);
  onnx::AttributeProto& holder = *First(graph).add_attribute();
  holder.set_name(attribute);
  holder.set_type(onnx::AttributeProto::GRAPH);
  onnx::GraphProto& subgraph = *holder.mutable_g();
  onnx::NodeProto& inner = *subgraph.add_node();
  inner.set_op_type("Double");
  inner.set_name("inner");
  // The subgraph declares no inputs, so this name has to be found in a scope around it. "x" is
  // found there and "nowhere" is not.
  inner.add_input(read);
  inner.add_output("doubled");
  // Names the inner node's result, so the subgraph returns what that node computes.
  subgraph.add_output()->set_name("doubled");
  return subgraph;
}

const Flaw kFlaws[] = {
    {"UnknownOperator", [](auto& graph) { First(graph).set_op_type("Guess"); },
     "node 'double' (Guess): operator Guess is not supported"},
    {"UnnamedNode",
     [](auto& graph) {
       First(graph).set_op_type("Guess");
       // Without a name, the message falls back on the node's index and its first output.
       First(graph).clear_name();
     },
     "node 0 (Guess, output 'y'): operator Guess is not supported"},
    {"OpsetOutsideTheOperators", [](auto&) {},
     "node 'double' (Double): operator Double is not supported at opset 10", 10},
    {"OpsetBelowTheRuntimes", [](auto&) {}, "opset 6 of the standard operators is not supported",
     6},
    {"OpsetAboveTheRuntimes", [](auto&) {}, "opset 22 of the standard operators is not supported",
     22},
    {"OtherDomain", [](auto& graph) { First(graph).set_domain("com.example"); },
     "node 'double' (Double): operator Double of domain 'com.example' is not supported"},
    {"MissingOperand", [](auto& graph) { First(graph).set_input(0, "nothing"); },
     "node 'double' (Double): input 'nothing' does not exist"},
    {"OperandProducedLater",
     [](auto& graph) {
       // z does exist, but the node that makes it is appended after this one. The message
       // therefore differs from that of a name which nothing produces.
       First(graph).set_input(0, "z");
       graph.Node("Double", {"x"}, {"z"});
     },
     "node 'double' (Double): input 'z' is produced by a later node"},
    {"OutputProducedTwice", [](auto& graph) { graph.Node("Double", {"x"}, {"y"}, "again"); },
     "node 'again' (Double): value 'y' is produced twice"},
    {"RefusedByItsOperator",
     [](auto& graph) {
       // Picky refuses the mode itself. The row checks that its words come out behind the name of
       // the node.
       First(graph).set_op_type("Picky");
       onnx::AttributeProto& mode = *First(graph).add_attribute();
       mode.set_name("mode");
       mode.set_type(onnx::AttributeProto::STRING);
       mode.set_s("cubic");
     },
     "node 'double' (Picky): mode 'cubic' is not supported"},
    {"TensorShorterThanItsExtents",
     [](auto& graph) { Weights(graph).mutable_float_data()->RemoveLast(); },
     "initializer 'w': tensor 'w' holds 3 values where its extents promise 4"},
    {"RawDataShorterThanItsExtents",
     [](auto& graph) {
       Weights(graph).clear_float_data();
       // 15 bytes hold three whole floats of 4 bytes with 3 bytes left over, so the message counts
       // 3 values, as in the row before.
       Weights(graph).set_raw_data(std::string(15, '\0'));
     },
     "initializer 'w': tensor 'w' holds 3 values where its extents promise 4"},
    {"TensorOfStrings",
     [](auto& graph) {
       Weights(graph).clear_float_data();
       Weights(graph).set_data_type(onnx::TensorProto::STRING);
     },
     "initializer 'w': tensor 'w' holds elements of type STRING, which is not supported"},
    {"TensorInAnotherFile",
     [](auto& graph) { Weights(graph).set_data_location(onnx::TensorProto::EXTERNAL); },
     "initializer 'w': tensor 'w' keeps its data in another file"},
    {"TensorBeyondTheLimit", [](auto& graph) { Weights(graph).set_dims(1, int64_t{1} << 30); },
     "initializer 'w': tensor 'w' would hold more than 100 MiB"},
    // No element, but strides of 2^80 bytes.
    {"EmptyTensorOfHugeExtents",
     [](auto& graph) {
       onnx::TensorProto& weights = Weights(graph);
       weights.clear_float_data();
       weights.clear_dims();
       // The product of the extents is 0, so a limit on the number of elements alone would let
       // this pass. The product of the other two, 2^80, does not even fit in 64 bits.
       for (const int64_t extent : {int64_t{0}, int64_t{1} << 40, int64_t{1} << 40}) {
         weights.add_dims(extent);
       }
     },
     "initializer 'w': tensor 'w' would hold more than 100 MiB"},
    {"ResultBeyondTheLimit",
     [](auto& graph) {
       // The operands broadcast to [8192, 8192], which is 67,108,864 floats or 256 MiB, though
       // each of them takes just 32 KiB.
       graph.Input("tall", {8192, 1});
       graph.Input("wide", {1, 8192});
       graph.Node("Add", {"tall", "wide"}, {"sum"}, "outer");
       // The doubling reads the sum: a node that no output needs is dropped unprepared.
       auto& nodes = *graph.model.mutable_graph()->mutable_node();
       // The Add was appended behind the Double. It has to move to the front, because a node may
       // not read what a later node produces; after the swap the Double is node 1.
       nodes.SwapElements(0, 1);
       nodes.Mutable(1)->set_input(0, "sum");
     },
     "node 'outer' (Add): a result would hold more than 100 MiB"},
    // A subgraph may read the values of every scope around it, and only those.
    {"SubgraphReadsANameOfNoScope",
     [](auto& graph) { Subgraph(graph, "If", "then_branch", "nowhere"); },
     "node 'double' (If), in its then_branch: node 'inner' (Double): input 'nowhere' does not "
     "exist"},
    {"SubgraphOfAnotherOperator",
     [](auto& graph) {
       // The subgraph itself is in order, since x exists. The refusal comes from the operator,
       // which is set to Sum afterwards because Subgraph has just set it to If.
       Subgraph(graph, "If", "then_branch", "x");
       First(graph).set_op_type("Sum");
     },
     "node 'double' (Sum): attribute 'then_branch' is a graph, which operator Sum does not take"},
    {"SubgraphInputOfSequences",
     [](auto& graph) {
       onnx::ValueInfoProto& input = *Subgraph(graph, "Loop", "body", "x").add_input();
       input.set_name("s");
       // Asking for the mutable sequence type is enough to make the input a sequence; its element
       // type stays unset.
       input.mutable_type()->mutable_sequence_type();
     },
     "node 'double' (Loop), in its body: input 's' of a subgraph is not a tensor"},
    {"InputNotInTheGraph",
     [](auto& graph) { graph.model.mutable_graph()->mutable_input(0)->set_name("other"); },
     "input 'x' is described but not in the graph"},
    {"InputNotDescribed",
     [](auto& graph) {
       graph.Input("extra", {1});
       // Input described "extra" as well. Cutting the text at the last ", {" removes that entry
       // and leaves x, so the graph has an input that the description lacks.
       graph.featureInputs = graph.featureInputs.substr(0, graph.featureInputs.rfind(", {"));
     },
     "graph input 'extra' is not described"},
    {"InputOfIntegers",
     [](auto& graph) {
       graph.model.mutable_graph()
           ->mutable_input(0)
           ->mutable_type()
           ->mutable_tensor_type()
           ->set_elem_type(onnx::TensorProto::INT64);
     },
     "input 'x' is not of 32-bit floats"},
    {"InputOfAnotherShape",
     [](auto& graph) {
       // Changes the graph's side alone: x becomes [1, 5] there, while the description keeps [1,
       // 4].
       graph.model.mutable_graph()
           ->mutable_input(0)
           ->mutable_type()
           ->mutable_tensor_type()
           ->mutable_shape()
           ->mutable_dim(1)
           ->set_dim_value(5);
     },
     "input 'x' has another shape than described: [1, 5] in the graph, [1, 4] in the "
     "description"},
    {"OutputNotInTheGraph",
     [](auto& graph) { graph.model.mutable_graph()->mutable_output(0)->set_name("other"); },
     "output 'y' is described but not in the graph"},
    // A graph that leaves the output's shape open is held to the count of values.
    {"OutputOfAnotherSize",
     [](auto& graph) {
       graph.model.mutable_graph()
           ->mutable_output(0)
           ->mutable_type()
           ->mutable_tensor_type()
           ->clear_shape();
       // Replaces the whole description of the outputs. It now promises 1 * 5 = 5 values where
       // doubling x gives 4.
       graph.featureOutputs = R"({"name": "y", "kind": "array", "shape": [1, 5]})";
     },
     "output 'y' has 4 values where the description has 5"},
};

class ModelRefusal : public testing::TestWithParam<Flaw> {};

// Nothing is written to disk: the serialised graph, its description and the test operators go
// straight to the loader.
TEST_P(ModelRefusal, GivesNoModelAndALineNamingTheFault) {
  GraphBuilder graph = Doubling(GetParam().opset);
  GetParam().spoil(graph);
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(false));
  EXPECT_TRUE(loaded.reportedError);
  EXPECT_FALSE(loaded.model);
  EXPECT_EQ(loaded.errorText, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Flaws, ModelRefusal, testing::ValuesIn(kFlaws),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelRefusal, BytesThatAreNoModelAreRefused) {
  // The description is a valid one, so the bytes alone cause the refusal. No node or tensor could
  // be read, hence a message without a place.
  const GraphBuilder graph = Doubling(13);
  const uint8_t cutShort[] = {0x0A, 0xFF};  // A field that claims 255 bytes.
  const LoadedModel loaded = LoadRuntimeModel(cutShort, graph.Features(), TestOperators(false));
  EXPECT_EQ(loaded.errorText, "the model is not a readable ONNX file");
}

// The counterpart to the rows above: the same graph at the default opset loads, so their refusals
// come from what was spoilt.
TEST(ModelRefusal, TheUnspoiltModelLoads) {
  const GraphBuilder graph = Doubling(13);
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features(), TestOperators(false));
  EXPECT_TRUE(loaded.model) << loaded.errorText;
}

}  // namespace
}  // namespace ns_qim::test
