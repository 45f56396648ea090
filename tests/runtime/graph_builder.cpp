/*
 * Builds an ONNX model in memory and, beside it, the JSON text that describes its features, so
 * that a test gets both from the same calls. Input and Output write to the graph and to the
 * feature lists, while Constant and Node write to the graph alone. Nodes stand in the order in
 * which they are added. Onnx, Features and Description change nothing and give what has been added
 * so far. The free functions at the end add attributes to a node that Node has returned.
 */
#include "tests/runtime/graph_builder.h"

namespace ns_qim::test {
namespace {

// An empty shape adds no dimension and leaves the shape field unset, which in ONNX means an
// unknown rank and not a scalar.
void Declare(onnx::ValueInfoProto& value, const std::string& name,
             const std::vector<int64_t>& shape) {
  value.set_name(name);
  onnx::TypeProto::Tensor& type = *value.mutable_type()->mutable_tensor_type();
  type.set_elem_type(onnx::TensorProto::FLOAT);
  for (const int64_t extent : shape) type.mutable_shape()->add_dim()->set_dim_value(extent);
}

// The name and kind go into the JSON as they are, so neither may hold a quote or a backslash.
// Extents {1, 4} become "1, 4" between the brackets.
std::string Feature(const std::string& name, const std::vector<int64_t>& shape,
                    const std::string& kind) {
  std::string extents;
  for (const int64_t extent : shape) {
    extents += (extents.empty() ? "" : ", ") + std::to_string(extent);
  }
  return R"({"name": ")" + name + R"(", "kind": ")" + kind + R"(", "shape": [)" + extents + "]}";
}

void Append(std::string& list, const std::string& entry) {
  list += (list.empty() ? "" : ", ") + entry;
}

}  // namespace

GraphBuilder::GraphBuilder(int opset) {
  model.set_ir_version(8);
  onnx::OperatorSetIdProto& set = *model.add_opset_import();
  set.set_domain("");
  set.set_version(opset);
}

void GraphBuilder::Input(const std::string& name, const std::vector<int64_t>& shape,
                         const std::string& kind) {
  Declare(*model.mutable_graph()->add_input(), name, shape);
  Append(featureInputs, Feature(name, shape, kind));
}

void GraphBuilder::Output(const std::string& name, const std::vector<int64_t>& shape,
                          const std::string& kind) {
  Declare(*model.mutable_graph()->add_output(), name, shape);
  Append(featureOutputs, Feature(name, shape, kind));
}

// The values must be as many as the product of the extents, which is not checked here. An empty
// shape makes a scalar, which takes one value.
void GraphBuilder::Constant(const std::string& name, const std::vector<int64_t>& shape,
                            const std::vector<float>& values) {
  onnx::TensorProto& tensor = *model.mutable_graph()->add_initializer();
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto::FLOAT);
  for (const int64_t extent : shape) tensor.add_dims(extent);
  for (const float value : values) tensor.add_float_data(value);
}

// The reference points into the model, so the caller can go on to set attributes on the node; it
// must not outlive the builder.
onnx::NodeProto& GraphBuilder::Node(const std::string& opType,
                                    std::initializer_list<std::string> inputs,
                                    std::initializer_list<std::string> outputs,
                                    const std::string& name) {
  onnx::NodeProto& node = *model.mutable_graph()->add_node();
  node.set_op_type(opType);
  node.set_name(name);
  for (const std::string& input : inputs) node.add_input(input);
  for (const std::string& output : outputs) node.add_output(output);
  return node;
}

std::vector<uint8_t> GraphBuilder::Onnx() const {
  const std::string bytes = model.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> GraphBuilder::Features() const {
  const std::string json =
      R"({"inputs": [)" + featureInputs + R"(], "outputs": [)" + featureOutputs + "]}";
  return {json.begin(), json.end()};
}

ModelDescription GraphBuilder::Description() const {
  // Parses the very text that Features gives, so the two cannot disagree.
  return ParseFeatureDescription(Features()).value();
}

void SetInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  // A reader of ONNX goes by the type to find the field that holds the value, so the two are set
  // together.
  attribute.set_type(onnx::AttributeProto::INTS);
  for (const int64_t value : values) attribute.add_ints(value);
}

void SetInt(onnx::NodeProto& node, const std::string& name, int64_t value) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto::INT);
  attribute.set_i(value);
}

// The subgraph declares no inputs of its own: the inner node names values of the enclosing graph.
// The result is named after the attribute, so two branches of one node, under different attribute
// names, write different values.
void SetBranch(onnx::NodeProto& node, const std::string& name, const std::string& opType,
               std::initializer_list<std::string> inputs) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto::GRAPH);
  onnx::GraphProto& graph = *attribute.mutable_g();
  onnx::NodeProto& inner = *graph.add_node();
  inner.set_op_type(opType);
  for (const std::string& input : inputs) inner.add_input(input);
  inner.add_output(name + " result");
  graph.add_output()->set_name(name + " result");
}

}  // namespace ns_qim::test
