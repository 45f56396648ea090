// The split of a model file into its structure and the raw elements of its tensors.
#include "runtime/onnx_payloads.h"

#include <gmock/gmock.h>
#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

namespace ns_qim::test {
namespace {

using runtime::SplitModel;

// Wraps the string's bytes and ignores the callback. The result is empty where the bytes can't be
// split.
std::optional<SplitModel> Split(const std::string& file) {
  const runtime::BytesInMemory bytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  return runtime::SplitPayloads(bytes, [](const SplitModel&) {});
}

// UINT8 takes one byte per element, so the extent equals the length of `raw` and any string makes
// a consistent tensor, the empty one included.
onnx::TensorProto RawTensor(const std::string& name, const std::string& raw) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto::UINT8);
  tensor.add_dims(static_cast<int64_t>(raw.size()));
  tensor.set_raw_data(raw);
  return tensor;
}

// Raw data in an initializer, in a Constant's attribute, and in the initializer of an If's branch,
// beside typed data, which stays where it is.
onnx::ModelProto Model() {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto& graph = *model.mutable_graph();
  *graph.add_initializer() = RawTensor("w", std::string(1000, 'w'));
  onnx::TensorProto& typed = *graph.add_initializer();
  typed.set_name("typed");
  typed.set_data_type(onnx::TensorProto::FLOAT);
  typed.add_float_data(2.5F);
  onnx::NodeProto& constant = *graph.add_node();
  constant.set_op_type("Constant");
  onnx::AttributeProto& value = *constant.add_attribute();
  value.set_name("value");
  value.set_type(onnx::AttributeProto::TENSOR);
  *value.mutable_t() = RawTensor("", "");
  onnx::NodeProto& branch = *graph.add_node();
  branch.set_op_type("If");
  onnx::AttributeProto& then = *branch.add_attribute();
  then.set_name("then_branch");
  then.set_type(onnx::AttributeProto::GRAPH);
  *then.mutable_g()->add_initializer() = RawTensor("inner", "abc");
  return model;
}

// Each tensor's raw data, as the file holds it or as the split points at it.
void CollectRaw(onnx::GraphProto& graph, std::vector<std::string*>& raw) {
  // Visits a graph's initializers, then its nodes, and goes down into graph attributes. The
  // pointers lead into the parsed model, so writing through them changes it.
  for (onnx::TensorProto& tensor : *graph.mutable_initializer()) {
    if (tensor.has_raw_data()) raw.push_back(tensor.mutable_raw_data());
  }
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
      // Does not ask whether raw data is set, since the one attribute tensor in Model has it, if
      // empty. On a tensor without it, this call would create the field.
      if (attribute.has_t()) raw.push_back(attribute.mutable_t()->mutable_raw_data());
      if (attribute.has_g()) CollectRaw(*attribute.mutable_g(), raw);
    }
  }
}

TEST(Payloads, AreTheRawDataOfEveryTensorAndLeaveTheRestAsItWas) {
  const std::string file = Model().SerializeAsString();
  const std::optional<SplitModel> split = Split(file);
  ASSERT_TRUE(split);
  // These are w, typed and the initializer inside the If's branch. The Constant's value is an
  // attribute and does not count.
  EXPECT_EQ(split->initializers, 3);
  EXPECT_EQ(split->nodes, 2);
  // 1000 bytes of w leave. The margin of 100 makes room for the references that take the place of
  // raw data.
  EXPECT_LT(split->structure.size(), file.size() - 900) << "the weight's bytes are left out";

  onnx::ModelProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(split->structure));
  std::vector<std::string*> raw;
  CollectRaw(*parsed.mutable_graph(), raw);
  ASSERT_EQ(raw.size(), 3U);
  // The empty raw data of the Constant gets a payload too, so the counts match.
  ASSERT_EQ(split->payloads.size(), 3U);
  // Putting each payload back gives the file's own model.
  const runtime::BytesInMemory bytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  const runtime::Payloads payloads{bytes, split->payloads};
  for (std::string* data : raw) {
    // What the structure holds as raw data is a reference, and Find turns it into an offset and
    // length in the file.
    const auto payload = payloads.Find(*data);
    ASSERT_TRUE(payload);
    *data = file.substr(payload->offset, payload->length);
  }
  // Both sides are written by the same serialiser from equal content, so the bytes can be compared
  // directly.
  EXPECT_EQ(parsed.SerializeAsString(), file);
}

TEST(Payloads, AreNotFoundInRawDataThatNamesNone) {
  const std::string file = Model().SerializeAsString();
  const std::optional<SplitModel> split = Split(file);
  ASSERT_TRUE(split);
  const runtime::BytesInMemory bytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  const runtime::Payloads payloads{bytes, split->payloads};
  // Model has three payloads, numbered 0 to 2, so 3 is the first number past them. The other
  // strings fail by their length, as a reference has four bytes.
  const uint32_t pastTheLast = 3;
  const std::string numbers[] = {"", "abc", "abcde",
                                 std::string(reinterpret_cast<const char*>(&pastTheLast), 4)};
  for (const std::string& raw : numbers) {
    EXPECT_FALSE(payloads.Find(raw)) << raw.size() << " bytes";
  }
}

// A graph attribute within a graph attribute, `depth` times.
std::string Nested(int depth) {
  onnx::ModelProto model;
  onnx::GraphProto* graph = model.mutable_graph();
  // Each turn adds three levels of messages: node, attribute and graph. With the outer graph, 30
  // turns give 91 levels and 40 give 121, either side of protobuf's default limit of 100.
  for (int i = 0; i < depth; ++i) {
    onnx::AttributeProto& attribute = *graph->add_node()->add_attribute();
    attribute.set_type(onnx::AttributeProto::GRAPH);
    graph = attribute.mutable_g();
  }
  return model.SerializeAsString();
}

TEST(Payloads, AreNotSplitFromBytesThatAreNoMessage) {
  const std::string file = Model().SerializeAsString();
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"a message cut short", file.substr(0, file.size() - 2)},
      {"a length past the end", std::string("\x3A\x7F", 2)},
      {"a group", std::string("\x0B\x0C", 2)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"a varint of eleven bytes", std::string("\x08") + std::string(10, '\xFF') + '\x01'},
      {"nesting deeper than a parse goes", Nested(40)},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(Split(row.bytes)) << row.what;
  }
  // Shows that the refusal of Nested(40) is due to its depth and not to its empty graphs and
  // unnamed nodes.
  EXPECT_TRUE(Split(Nested(30))) << "nesting a parse accepts";
}

}  // namespace
}  // namespace ns_qim::test
