#include "runtime/onnx_import.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "runtime/import_cost.h"
#include "runtime/limits.h"
#include "runtime/onnx_values.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

std::string OverLimit() {
  return "loading the model would take more than " + std::to_string(kMaxModelBytes >> 20) + " MiB";
}

bool IsStandardDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

int StandardOpset(const onnx::ModelProto& model) {
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    if (!IsStandardDomain(set.domain())) continue;
    if (set.version() < kFirstOpset || set.version() > kLastOpset) {
      throw Refusal("opset " + std::to_string(set.version()) +
                    " of the standard operators is not supported");
    }
    return static_cast<int>(set.version());
  }
  throw Refusal("the model imports no opset of the standard operators");
}

// Numbers the values as they appear, and keeps each name to one producer.
class ValueTable {
 public:
  explicit ValueTable(ImportedGraph& graph) : graph(graph) {}

  // A value that must not exist yet.
  int32_t Define(const std::string& name) {
    const auto [entry, added] = numbers.try_emplace(name, std::ssize(graph.valueNames));
    if (!added) throw Unsupported("value '" + name + "' is produced twice");
    graph.valueNames.push_back(name);
    return entry->second;
  }

  // A name that nothing reads, for an optional output left out.
  int32_t Unnamed() {
    graph.valueNames.emplace_back();
    return static_cast<int32_t>(graph.valueNames.size() - 1);
  }

  // kAbsent for an empty name, or -2 for one that nothing has produced.
  int32_t Find(const std::string& name) const {
    if (name.empty()) return kAbsent;
    const auto entry = numbers.find(name);
    return entry == numbers.end() ? -2 : entry->second;
  }

 private:
  ImportedGraph& graph;
  std::unordered_map<std::string, int32_t> numbers;
};

// The value that a Constant node gives, from whichever attribute holds it.
Tensor ConstantValue(const onnx::NodeProto& node) {
  if (node.attribute_size() != 1) throw Unsupported("a Constant needs exactly one attribute");
  const Attribute attribute = ReadAttribute(node.attribute(0));
  const std::string& name = node.attribute(0).name();
  if (name == "value" && attribute.kind == Attribute::Kind::TENSOR) return attribute.t;
  const auto list = [](DataType type, size_t count, Shape shape) {
    Tensor tensor(type, std::move(shape));
    if (tensor.Count() != static_cast<int64_t>(count)) tensor = Tensor(type, {int64_t(count)});
    return tensor;
  };
  if (name == "value_float" && attribute.kind == Attribute::Kind::FLOAT) {
    Tensor tensor = list(DataType::FLOAT, 1, {});
    tensor.Data<float>()[0] = attribute.f;
    return tensor;
  }
  if (name == "value_int" && attribute.kind == Attribute::Kind::INT) {
    Tensor tensor = list(DataType::INT64, 1, {});
    tensor.Data<int64_t>()[0] = attribute.i;
    return tensor;
  }
  if (name == "value_floats" && attribute.kind == Attribute::Kind::FLOATS) {
    Tensor tensor = list(DataType::FLOAT, attribute.floats.size(), {});
    std::copy(attribute.floats.begin(), attribute.floats.end(), tensor.Data<float>());
    return tensor;
  }
  if (name == "value_ints" && attribute.kind == Attribute::Kind::INTS) {
    Tensor tensor = list(DataType::INT64, attribute.ints.size(), {});
    std::copy(attribute.ints.begin(), attribute.ints.end(), tensor.Data<int64_t>());
    return tensor;
  }
  throw Unsupported("a Constant given by attribute '" + name + "' is not supported");
}

class Importer {
 public:
  Importer(const onnx::GraphProto& proto, const ModelDescription& description, int64_t parsed)
      : proto(proto), description(description), parsedBytes(parsed), values(graph) {}

  ImportedGraph Import(int opset) {
    graph.opset = opset;
    if (proto.node_size() > kMaxNodes) {
      throw Refusal("the graph has more than " + std::to_string(kMaxNodes) + " nodes");
    }
    ReadConstants();
    ReadInputs();
    for (int i = 0; i < proto.node_size(); ++i) ReadNode(proto.node(i));
    ReadOutputs();
    return std::move(graph);
  }

 private:
  void ReadConstants() {
    for (const onnx::TensorProto& initializer : proto.initializer()) {
      Tensor tensor;
      try {
        tensor = ReadTensor(initializer);
        Spend(StructureCost::kConstant + StructureCost::kValue + std::ssize(tensor.bytes));
        graph.constants.emplace_back(values.Define(initializer.name()), std::move(tensor));
      } catch (const Unsupported& why) {
        throw Refusal(std::string("initializer '") + initializer.name() + "': " + why.what());
      }
    }
  }

  // Older exporters list the initializers among the inputs too.
  void ReadInputs() {
    std::unordered_map<std::string_view, const onnx::ValueInfoProto*> declared;
    for (const onnx::ValueInfoProto& input : proto.input()) {
      if (values.Find(input.name()) >= 0) continue;
      declared.emplace(input.name(), &input);
    }
    for (const FeatureDescription& feature : description.inputs) {
      const auto entry = declared.find(feature.name);
      if (entry == declared.end()) {
        throw Refusal("input '" + feature.name + "' is described but not in the graph");
      }
      CheckDeclaredInput(*entry->second, feature);
      declared.erase(entry);
      graph.inputs.push_back(values.Define(feature.name));
    }
    if (!declared.empty()) {
      throw Refusal("graph input '" + std::string(declared.begin()->first) + "' is not described");
    }
  }

  // The graph's own declaration may leave extents open, but what it fixes must agree.
  static void CheckDeclaredInput(const onnx::ValueInfoProto& input,
                                 const FeatureDescription& feature) {
    if (!input.type().has_tensor_type()) {
      throw Refusal("input '" + feature.name + "' is not a tensor");
    }
    const onnx::TypeProto::Tensor& type = input.type().tensor_type();
    if (type.elem_type() != onnx::TensorProto::FLOAT) {
      throw Refusal("input '" + feature.name + "' is not of 32-bit floats");
    }
    if (!type.has_shape()) return;
    const auto& dims = type.shape().dim();
    bool agrees = dims.size() == std::ssize(feature.shape);
    for (int i = 0; agrees && i < dims.size(); ++i) {
      agrees = !dims[i].has_dim_value() || dims[i].dim_value() == feature.shape[i];
    }
    if (!agrees)
      throw Refusal("input '" + feature.name + "' has another shape than described: " +
                    ShapeText(dims,
                              [](const auto& dim) {
                                return dim.has_dim_value() ? dim.dim_value() : int64_t{-1};
                              }) +
                    " in the graph, " + ShapeText(feature.shape) + " in the description");
  }

  void ReadNode(const onnx::NodeProto& node) {
    const size_t index = graph.nodes.size();
    Spend(StructureCost::kNode + StructureCost::kValue * node.output_size());
    GraphNode& added = graph.nodes.emplace_back();
    added.name = node.name();
    added.opType = node.op_type();
    try {
      if (!IsStandardDomain(node.domain())) {
        throw Unsupported("operator " + node.op_type() + " of domain '" + node.domain() +
                          "' is not supported");
      }
      for (const std::string& input : node.input()) added.inputs.push_back(Operand(input));
      if (node.op_type() == "Constant") {
        ReadConstantNode(node, added);
        return;
      }
      for (const onnx::AttributeProto& attribute : node.attribute()) {
        added.attributes.emplace_back(attribute.name(), ReadAttribute(attribute));
      }
      for (const std::string& output : node.output()) {
        added.outputs.push_back(output.empty() ? values.Unnamed() : values.Define(output));
      }
    } catch (const Unsupported& why) {
      const std::string firstOutput = node.output_size() > 0 ? node.output(0) : std::string();
      throw Refusal(NodeLabel(index, node.name(), node.op_type(), firstOutput) + ": " + why.what());
    }
  }

  int32_t Operand(const std::string& name) const {
    const int32_t value = values.Find(name);
    if (value != -2) return value;
    for (const onnx::NodeProto& later : proto.node()) {
      for (const std::string& output : later.output()) {
        if (output == name) {
          throw Unsupported("input '" + name + "' is produced by a later node");
        }
      }
    }
    throw Unsupported("input '" + name + "' does not exist");
  }

  // Kept as a node without outputs, so that the numbers of the nodes stay those of the file.
  void ReadConstantNode(const onnx::NodeProto& node, GraphNode& added) {
    if (node.output_size() != 1 || node.input_size() != 0) {
      throw Unsupported("a Constant has no inputs and one output");
    }
    Tensor value = ConstantValue(node);
    Spend(StructureCost::kConstant + std::ssize(value.bytes));
    added.opType = "Constant";
    graph.constants.emplace_back(values.Define(node.output(0)), std::move(value));
  }

  void ReadOutputs() {
    for (const FeatureDescription& feature : description.outputs) {
      const bool listed =
          std::any_of(proto.output().begin(), proto.output().end(),
                      [&](const auto& output) { return output.name() == feature.name; });
      const int32_t value = values.Find(feature.name);
      if (!listed || value < 0) {
        throw Refusal("output '" + feature.name + "' is described but not in the graph");
      }
      graph.outputs.push_back(value);
    }
  }

  // The parsed file stays while the import runs; what the import builds stays after it.
  void Spend(int64_t bytes) {
    graph.bytes += bytes;
    if (graph.bytes > kMaxModelBytes - parsedBytes) throw Refusal(OverLimit());
  }

  const onnx::GraphProto& proto;
  const ModelDescription& description;
  int64_t parsedBytes;
  ImportedGraph graph;
  ValueTable values;
};

}  // namespace

ImportedGraph ImportOnnx(std::span<const uint8_t> bytes, const ModelDescription& description) {
  // Refused before parsing where the file's parts cannot fit; the import counts them again as it
  // builds them.
  const LoadCost cost = EstimateLoadCost(bytes);
  if (cost.parsed > kMaxModelBytes - cost.imported) throw Refusal(OverLimit());
  const int64_t parsed = cost.parsed;
  onnx::ModelProto model;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw Refusal("the model is not a readable ONNX file");
  }
  const int opset = StandardOpset(model);
  return Importer(model.graph(), description, parsed).Import(opset);
}

}  // namespace ns_qim::runtime
