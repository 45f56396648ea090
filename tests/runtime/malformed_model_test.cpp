// Files that break the rules of the format itself, each refused as a whole by a line that names the
// rule, and the files at the edges of those rules, which load.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

#include "platform/compiled_model.h"
#include "runtime/model_frame.h"
#include "tests/runtime/graph_builder.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using runtime::kLastIrVersion;

// x [1, 4] -> Mul by the constant w -> y [1, 4], changed by `edit`.
struct Edit {
  // Becomes the last part of the test's name, so it has to be unique in kEdits and made of letters
  // and digits.
  const char* name;
  std::function<void(GraphBuilder&)> edit;
  // A part of the error text, not the whole of it.
  const char* words;  // nullptr where the model loads.
  // Rows change it where an operator takes its axes differently by opset: ReduceSum and Squeeze
  // have them as an attribute at 11, ReduceMean and ReduceMax as an operand at 18.
  int opset = 13;
};

// Each test builds a graph of its own, so an edit can't reach another row. The edits count on w
// being initializer 0 and on the Mul being node 0, named "node", which is why the messages read
// "node 'node'".
GraphBuilder Product(int opset) {
  GraphBuilder graph(opset);
  graph.Input("x", {1, 4});
  graph.Constant("w", {1, 4}, {1, 2, 3, 4});
  graph.Node("Mul", {"x", "w"}, {"y"}, "node");
  graph.Output("y", {1, 4});
  return graph;
}

// Gives node 0, which is still the Mul after a row appends another node. The reference points into
// the builder's model, so changes through it end up in the file.
onnx::NodeProto& Only(GraphBuilder& graph) { return *graph.model.mutable_graph()->mutable_node(0); }

// Appends without looking for an import of the same domain, which is how rows get a domain
// imported twice.
void AddImport(GraphBuilder& graph, const char* domain, int version) {
  onnx::OperatorSetIdProto& set = *graph.model.add_opset_import();
  set.set_domain(domain);
  set.set_version(version);
}

// Appends as well, so two calls with one name leave two attributes on the node.
void AddFloat(onnx::NodeProto& node, const char* name, float value) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto::FLOAT);
  attribute.set_f(value);
}

// The node becomes `opType` of x alone.
onnx::NodeProto& Unary(GraphBuilder& graph, const char* opType) {
  onnx::NodeProto& node = Only(graph);
  node.set_op_type(opType);
  // Drops w and leaves x. The initializer stays in the graph with no reader, and a second call on
  // the same graph would take x away too.
  node.mutable_input()->RemoveLast();
  return node;
}

// y becomes a reduction of x over the axes that the constant w lists, keeping the rank.
void ReduceOverConstant(GraphBuilder& graph, const char* opType, const std::vector<int64_t>& axes) {
  // Turns w from four floats of shape [1, 4] into a list of int64 axes. For {1, -1} it ends up
  // with extents [2] and the values 1 and -1. The node's operands stay x and w, so w is read as
  // the axes.
  onnx::TensorProto& w = *graph.model.mutable_graph()->mutable_initializer(0);
  // The floats have to go, because a tensor with values in a field of another type is refused by a
  // rule of its own and would hide the one under test.
  w.clear_float_data();
  w.set_data_type(onnx::TensorProto::INT64);
  w.clear_dims();
  w.add_dims(std::ssize(axes));
  for (const int64_t axis : axes) w.add_int64_data(axis);
  Only(graph).set_op_type(opType);
}

// Whatever its name, the function copies its input a to its output b through one Identity, so a
// function called "Relu" does not compute a Relu.
void AddLocalFunction(GraphBuilder& graph, const char* domain, const char* name) {
  onnx::FunctionProto& function = *graph.model.add_functions();
  function.set_domain(domain);
  function.set_name(name);
  function.add_input("a");
  function.add_output("b");
  onnx::NodeProto& inner = *function.add_node();
  inner.set_op_type("Identity");
  inner.add_input("a");
  inner.add_output("b");
  // The domain is left unset, which means the standard one. Version 13 matches the default opset
  // of Edit, as a function and its model have to agree on it.
  onnx::OperatorSetIdProto& set = *function.add_opset_import();
  set.set_version(13);
}

const Edit kEdits[] = {
    {"NoIrVersion", [](auto& graph) { graph.model.clear_ir_version(); },
     "IR version 0 is not supported, only 3 to "},
    // Versions 1 and 2 had no opset imports, by which every operator is resolved.
    {"IrVersionBeforeOpsetImports", [](auto& graph) { graph.model.set_ir_version(2); },
     "IR version 2 is not supported"},
    {"IrVersionAfterWhatIsRead",
     [](auto& graph) { graph.model.set_ir_version(kLastIrVersion + 1); },
     "is not supported, only 3 to "},
    {"NegativeIrVersion", [](auto& graph) { graph.model.set_ir_version(-1); },
     "IR version -1 is not supported"},
    {"FirstIrVersionRead", [](auto& graph) { graph.model.set_ir_version(3); }, nullptr},
    // Fields of later formats: notes are read past, anything else is refused.
    {"LaterFormatsNoteOnANode",
     [](auto& graph) {
       graph.model.set_ir_version(10);
       onnx::NodeProto& node = Only(graph);
       // Written through the unknown fields, which are serialised along with the message, so the
       // loader meets field 9 as in a file from a newer writer. The next row does the same with
       // field 8 and is refused, so the field's number decides.
       node.mutable_unknown_fields()->AddLengthDelimited(9, "\x0a\x01k");
     },
     nullptr},
    {"LaterFormatsOverloadOfANode",
     [](auto& graph) {
       graph.model.set_ir_version(10);
       onnx::NodeProto& node = Only(graph);
       node.mutable_unknown_fields()->AddLengthDelimited(8, "second");
     },
     "node 'node' holds field 8 of a later format, which the runtime does not read"},
    {"LaterFormatsDefaultOfAFunctionsAttribute",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       AddLocalFunction(graph, "com.example", "Relu");
       onnx::FunctionProto& function = *graph.model.mutable_functions(0);
       // The content is empty: the presence of the field is enough for the refusal.
       function.mutable_unknown_fields()->AddLengthDelimited(11, "");
     },
     "local function 'Relu' holds field 11 of a later format"},
    {"LastIrVersionRead", [](auto& graph) { graph.model.set_ir_version(kLastIrVersion); }, nullptr},

    {"StandardOperatorsImportedTwice", [](auto& graph) { AddImport(graph, "", 14); },
     "the model imports the standard operators twice"},
    // Both names mean the one standard domain.
    {"StandardOperatorsImportedUnderBothNames",
     [](auto& graph) { AddImport(graph, "ai.onnx", 13); },
     "the model imports the standard operators twice"},
    {"OtherDomainImportedTwice",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       // The versions differ, yet the domain alone makes it a repeat. The row
       // OneImportOfEachDomain keeps just the first import and loads.
       AddImport(graph, "com.example", 2);
     },
     "the model imports domain 'com.example' twice"},
    {"OneImportOfEachDomain", [](auto& graph) { AddImport(graph, "com.example", 1); }, nullptr},

    {"AttributeGivenTwice",
     [](auto& graph) {
       onnx::NodeProto& node = Unary(graph, "LeakyRelu");
       AddFloat(node, "alpha", 0.5F);
       AddFloat(node, "alpha", 0.25F);
     },
     "node 'node' (LeakyRelu): attribute 'alpha' is given twice"},
    {"ConstantValueGivenTwice",
     [](auto& graph) {
       // A second node that reads nothing and whose output nobody reads, so the rule holds even
       // for nodes that no result needs. It has no name, so the message identifies it by its
       // operator and output.
       onnx::NodeProto& node = *graph.model.mutable_graph()->add_node();
       node.set_op_type("Constant");
       node.add_output("unused");
       AddFloat(node, "value_float", 1);
       AddFloat(node, "value_float", 2);
     },
     "(Constant, output 'unused'): attribute 'value_float' is given twice"},

    {"ReducedAxisRepeatedInTheAttribute",
     [](auto& graph) {
       SetInts(Unary(graph, "ReduceSum"), "axes", {1, 1});
     },
     "node 'node' (ReduceSum): axis 1 is repeated", 11},
    {"ReducedAxisRepeatedInTheOperand",
     [](auto& graph) {
       // x has rank 2, so -1 means axis -1 + 2 = 1, the same as the first entry. The message
       // quotes the axis as it was written, not as it was resolved.
       ReduceOverConstant(graph, "ReduceMean", {1, -1});
     },
     "node 'node' (ReduceMean): axis -1 is repeated", 18},
    {"DistinctReducedAxes",
     [](auto& graph) {
       // Here -1 resolves to 1, so the axes are 1 and 0, each given once. Reducing both with the
       // rank kept makes y [1, 1].
       ReduceOverConstant(graph, "ReduceMax", {-1, 0});
       // y was declared as [1, 4] in the graph and in the description. Both are emptied before y
       // is declared anew, or the old shape would remain beside the new one.
       graph.model.mutable_graph()->clear_output();
       graph.featureOutputs.clear();
       graph.Output("y", {1, 1});
     },
     nullptr, 18},
    {"SqueezedAxisRepeated",
     [](auto& graph) {
       // With rank 2, -2 resolves to 0 and repeats the first entry. Axis 0 has extent 1, so it
       // could be squeezed if it were given once.
       SetInts(Unary(graph, "Squeeze"), "axes", {0, -2});
     },
     "node 'node' (Squeeze): axis -2 is repeated", 11},
    {"PermutationRepeatingAnAxis",
     [](auto& graph) {
       // The list has as many entries as x has axes and each is in range, so the repeat is all
       // that is wrong with it.
       SetInts(Unary(graph, "Transpose"), "perm", {1, 1});
     },
     "node 'node' (Transpose): perm [1, 1] is not a permutation"},

    {"TensorOfRawAndTypedData",
     [](auto& graph) {
       // 16 bytes are the four 4-byte floats that [1, 4] asks for. The size is right, and the
       // float data still present is what conflicts.
       graph.model.mutable_graph()->mutable_initializer(0)->set_raw_data(std::string(16, '\0'));
     },
     "initializer 'w': tensor 'w' holds both raw and typed data"},
    {"TensorOfRawDataAndAnotherTypedField",
     [](auto& graph) {
       onnx::TensorProto& w = *graph.model.mutable_graph()->mutable_initializer(0);
       w.clear_float_data();
       w.set_raw_data(std::string(16, '\0'));
       // One value in a field that a FLOAT tensor does not use still counts as typed data beside
       // the raw data.
       w.add_int64_data(1);
     },
     "initializer 'w': tensor 'w' holds both raw and typed data"},
    {"TensorOfTwoTypedFields",
     [](auto& graph) { graph.model.mutable_graph()->mutable_initializer(0)->add_int64_data(1); },
     "initializer 'w': tensor 'w' holds values in a field of another type"},
    {"SparseInitializer",
     [](auto& graph) {
       onnx::SparseTensorProto& sparse = *graph.model.mutable_graph()->add_sparse_initializer();
       // A sparse initializer has no name field of its own; its values tensor carries the name
       // that the message quotes.
       sparse.mutable_values()->set_name("s");
     },
     "sparse initializer 's' is not supported"},

    {"LocalFunctionStandingInForAnOperator",
     [](auto& graph) {
       // The empty domain is the standard one, so this function would take the place of the
       // standard Relu that the node asks for.
       AddLocalFunction(graph, "", "Relu");
       Unary(graph, "Relu");
     },
     "local function 'Relu' of the standard domain"},
    {"LocalFunctionOfAnotherDomainThatNoNodeCalls",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       // Shares its name with a standard operator but not its domain, so the two do not clash.
       AddLocalFunction(graph, "com.example", "Relu");
     },
     nullptr},
    // A call runs the function's nodes.
    {"NodeCallingALocalFunction",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       AddLocalFunction(graph, "com.example", "Relu");
       Unary(graph, "Relu").set_domain("com.example");
     },
     nullptr},
    {"LocalFunctionOfAnotherOpset",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       AddLocalFunction(graph, "com.example", "Relu");
       // Import 0 is the standard domain that AddLocalFunction set to 13. The model stays at 13,
       // so the two disagree.
       graph.model.mutable_functions(0)->mutable_opset_import(0)->set_version(12);
       Unary(graph, "Relu").set_domain("com.example");
     },
     "local function 'Relu' imports opset 12 of the standard operators, where the model imports "
     "13"},
    {"LocalFunctionCalledWithMoreOperandsThanItHas",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       AddLocalFunction(graph, "com.example", "Relu");
       // The node is changed without Unary, so it keeps both operands, x and w, where the function
       // has the one input a.
       Only(graph).set_domain("com.example");
       Only(graph).set_op_type("Relu");
     },
     "node 'node' calls local function 'Relu' with more operands or results than it has"},
    {"LocalFunctionsNestedTooDeep",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       // Makes 65 functions, F0 to F64, each calling the next: one level more than the 64 allowed.
       for (int i = 0; i <= 64; ++i) {
         const std::string name = "F" + std::to_string(i);
         AddLocalFunction(graph, "com.example", name.c_str());
         // Function i is the one just added, since the model had none before the loop.
         onnx::NodeProto& inner = *graph.model.mutable_functions(i)->mutable_node(0);
         inner.set_domain("com.example");
         inner.set_op_type("F" + std::to_string(i + 1));
       }
       // The loop left F64 calling F65, which does not exist. Turning it back into a standard
       // Identity ends the chain, so depth is the sole reason to refuse it.
       graph.model.mutable_functions(64)->mutable_node(0)->set_op_type("Identity");
       graph.model.mutable_functions(64)->mutable_node(0)->clear_domain();
       Unary(graph, "F0").set_domain("com.example");
     },
     "calls local functions nested more than 64 deep"},
    {"LocalFunctionDefinedTwice",
     [](auto& graph) {
       AddImport(graph, "com.example", 1);
       AddLocalFunction(graph, "com.example", "Relu");
       AddLocalFunction(graph, "com.example", "Relu");
     },
     "local function 'Relu' is defined twice"},

    {"OutputDescribedInAnotherShape",
     [](auto& graph) {
       // [2, 2] and [1, 4] both hold four values, so this is refused for the shape and not for the
       // count.
       graph.featureOutputs = R"({"name": "y", "kind": "array", "shape": [2, 2]})";
     },
     "output 'y' has another shape than described: [1, 4] in the graph, [2, 2] in the "
     "description"},
    // What an exporter notes of an output is not held against what the graph computes.
    {"OutputDeclaredWrongByTheExporter",
     [](auto& graph) {
       // The graph now declares y as [1, 5], while the Mul gives [1, 4] and the description says
       // [1, 4]. The last two agree, so the model loads.
       graph.model.mutable_graph()
           ->mutable_output(0)
           ->mutable_type()
           ->mutable_tensor_type()
           ->mutable_shape()
           ->mutable_dim(1)
           ->set_dim_value(5);
     },
     nullptr},
    {"OutputOfAnOpenExtent",
     [](auto& graph) {
       // An extent holds either a number or a name, so setting the name removes the 1 that was
       // there.
       graph.model.mutable_graph()
           ->mutable_output(0)
           ->mutable_type()
           ->mutable_tensor_type()
           ->mutable_shape()
           ->mutable_dim(0)
           ->set_dim_param("batch");
     },
     nullptr},
};

class MalformedModel : public testing::TestWithParam<Edit> {};

// Goes through files on disk: the edited graph and its description are written to a folder in the
// sandbox, and the model is loaded from that folder.
TEST_P(MalformedModel, IsRefusedByTheRuleItBreaks) {
  const Sandbox sandbox;
  const std::filesystem::path folder = sandbox.Root() / "model";
  {
    GraphBuilder graph = Product(GetParam().opset);
    GetParam().edit(graph);
    WriteBytes(folder / "model.espresso.net", graph.Onnx());
    WriteBytes(folder / "model.espresso.shape", graph.Features());
  }
  const LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
  // Has to come before the match on the text, since HasSubstr can't be given a null pointer.
  if (!GetParam().words) {
    EXPECT_TRUE(loaded.model) << loaded.errorText;
    return;
  }
  EXPECT_FALSE(loaded.model);
  EXPECT_TRUE(loaded.reportedError);
  // Matching a part lets rows leave out what varies, such as the number kLastIrVersion after "only
  // 3 to ".
  EXPECT_THAT(loaded.errorText, testing::HasSubstr(GetParam().words));
}

INSTANTIATE_TEST_SUITE_P(Edits, MalformedModel, testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns_qim::test
