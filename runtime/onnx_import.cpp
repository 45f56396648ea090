#include "runtime/onnx_import.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "runtime/import_cost.h"
#include "runtime/limits.h"
#include "runtime/local_functions.h"
#include "runtime/model_frame.h"
#include "runtime/onnx_payloads.h"
#include "runtime/onnx_values.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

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
Tensor ConstantValue(const onnx::NodeProto& node, const Payloads& payloads) {
  if (node.attribute_size() != 1) throw Unsupported("a Constant needs exactly one attribute");
  Attribute attribute = ReadAttribute(node.attribute(0), payloads);
  const std::string& name = node.attribute(0).name();
  if (name == "value" && attribute.kind == Attribute::Kind::TENSOR) return std::move(attribute.t);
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

struct ImportBudget {
  int64_t parsed = 0;  // The parsed file, which stays while the import runs.
  int64_t bytes = 0;   // What the import builds, which stays after it.
  int nodes = 0;
};

// Reads one graph: the model's, or a subgraph of one of its nodes. A subgraph may read the values
// of every scope that encloses it; each such value becomes an input of the node in the enclosing
// scope, so that the nodes of a scope name all they read.
class Importer {
 public:
  // Every scope of one model shares `budget`: its nodes and the bytes its structures take; and
  // `payloads`, the elements of its tensors.
  Importer(const onnx::GraphProto& proto, int opset, Importer* enclosing, ImportBudget& budget,
           const Payloads& payloads)
      : proto(proto), enclosing(enclosing), budget(budget), payloads(payloads), values(graph) {
    graph.opset = opset;
  }

  ImportedGraph ImportModel(const ModelDescription& description) {
    ReadConstants();
    ReadInputs(description);
    ReadNodes();
    ReadOutputs(description);
    return std::move(graph);
  }

  // Every input is declared by the subgraph and bound by its operator; every output is listed.
  ImportedGraph ImportSubgraph() {
    ReadConstants();
    for (const onnx::ValueInfoProto& input : proto.input()) {
      if (values.Find(input.name()) >= 0) continue;
      CheckTensorType(input, "input");
      graph.inputs.push_back(values.Define(input.name()));
    }
    ReadNodes();
    for (const onnx::ValueInfoProto& output : proto.output()) {
      CheckTensorType(output, "output");
      const int32_t value = Operand(output.name());
      if (value < 0) throw Unsupported("output '" + output.name() + "' is not a value");
      graph.outputs.push_back(value);
    }
    return std::move(graph);
  }

 private:
  // Sequences and optionals never reach an operator of the runtime.
  static void CheckTensorType(const onnx::ValueInfoProto& value, const char* side) {
    if (value.has_type() && !value.type().has_tensor_type()) {
      throw Unsupported(std::string(side) + " '" + value.name() +
                        "' of a subgraph is not a tensor");
    }
  }

  void ReadConstants() {
    for (const onnx::TensorProto& initializer : proto.initializer()) {
      Tensor tensor;
      try {
        tensor = ReadTensor(initializer, payloads);
        Spend(StructureCost::kConstant + StructureCost::kValue + std::ssize(tensor.bytes));
        graph.constants.emplace_back(values.Define(initializer.name()), std::move(tensor));
      } catch (const Unsupported& why) {
        throw Refusal(std::string("initializer '") + initializer.name() + "': " + why.what());
      }
    }
  }

  // Older exporters list the initializers among the inputs too.
  void ReadInputs(const ModelDescription& description) {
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

  // An input is a tensor of floats, and of the described shape where the graph gives one.
  static void CheckDeclaredInput(const onnx::ValueInfoProto& input,
                                 const FeatureDescription& feature) {
    if (!input.type().has_tensor_type()) {
      throw Refusal("input '" + feature.name + "' is not a tensor");
    }
    const onnx::TypeProto::Tensor& type = input.type().tensor_type();
    if (type.elem_type() != onnx::TensorProto::FLOAT) {
      throw Refusal("input '" + feature.name + "' is not of 32-bit floats");
    }
    CheckDeclaredShape(type, feature, "input");
  }

  // The graph's declaration may leave extents open, or the whole shape, but what it fixes must be
  // the description's.
  static void CheckDeclaredShape(const onnx::TypeProto::Tensor& type,
                                 const FeatureDescription& feature, const char* side) {
    if (!type.has_shape()) return;
    const auto& dims = type.shape().dim();
    bool agrees = dims.size() == std::ssize(feature.shape);
    for (int i = 0; agrees && i < dims.size(); ++i) {
      agrees = !dims[i].has_dim_value() || dims[i].dim_value() == feature.shape[i];
    }
    if (!agrees)
      throw Refusal(std::string(side) + " '" + feature.name +
                    "' has another shape than described: " +
                    ShapeText(dims,
                              [](const auto& dim) {
                                return dim.has_dim_value() ? dim.dim_value() : int64_t{-1};
                              }) +
                    " in the graph, " + ShapeText(feature.shape) + " in the description");
  }

  // The nodes of every scope together are held to the limit.
  void ReadNodes() {
    budget.nodes += proto.node_size();
    if (budget.nodes > kMaxNodes) {
      throw Refusal("the graph has more than " + std::to_string(kMaxNodes) + " nodes");
    }
    for (int i = 0; i < proto.node_size(); ++i) ReadNode(proto.node(i));
  }

  void ReadNode(const onnx::NodeProto& node) {
    const size_t index = graph.nodes.size();
    Spend(StructureCost::kNode + StructureCost::kValue * node.output_size());
    GraphNode& added = graph.nodes.emplace_back();
    added.name = node.name();
    added.opType = node.op_type();
    const std::string firstOutput = node.output_size() > 0 ? node.output(0) : std::string();
    const std::string label = NodeLabel(index, node.name(), node.op_type(), firstOutput);
    try {
      if (!IsStandardDomain(node.domain())) {
        throw Unsupported("operator " + node.op_type() + " of domain '" + node.domain() +
                          "' is not supported");
      }
      for (const std::string& input : node.input()) added.inputs.push_back(Operand(input));
      if (node.op_type() == "Constant") {
        CheckAttributesOnce(node);
        ReadConstantNode(node, added);
        return;
      }
      reading = &added;
      CheckAttributesOnce(node);
      for (const onnx::AttributeProto& attribute : node.attribute()) {
        added.attributes.emplace_back(attribute.name(), ReadNodeAttribute(attribute, label));
      }
      reading = nullptr;
      if (node.op_type() == "CastLike") CastLikeToCast(node, added);
      for (const std::string& output : node.output()) {
        added.outputs.push_back(output.empty() ? values.Unnamed() : values.Define(output));
      }
    } catch (const Unsupported& why) {
      throw Refusal(label + ": " + why.what());
    }
  }

  // Operators look an attribute up by name, so a second one of a name would go unread.
  static void CheckAttributesOnce(const onnx::NodeProto& node) {
    std::unordered_set<std::string_view> names;
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (!names.insert(attribute.name()).second) {
        throw Unsupported("attribute '" + attribute.name() + "' is given twice");
      }
    }
  }

  // Every floating type is held as FLOAT, so the precision that a CastLike rounds to is known only
  // from the file: where the type of its second operand is declared here, the node becomes the Cast
  // to that type. Elsewhere it stays CastLike, which refuses a floating target it cannot tell.
  void CastLikeToCast(const onnx::NodeProto& node, GraphNode& added) {
    if (node.input_size() != 2) return;
    const int declared = DeclaredElementType(node.input(1));
    if (declared == onnx::TensorProto::UNDEFINED) return;
    Attribute to;
    to.i = declared;
    added.opType = "Cast";
    added.inputs.resize(1);
    added.attributes.emplace_back("to", std::move(to));
  }

  // The element type that this graph declares for a value, or UNDEFINED. Built once, on first use.
  int DeclaredElementType(const std::string& name) {
    if (!declaredTypes) {
      declaredTypes.emplace();
      auto& types = *declaredTypes;
      for (const onnx::TensorProto& initializer : proto.initializer()) {
        types.emplace(initializer.name(), initializer.data_type());
      }
      for (const auto* list : {&proto.input(), &proto.value_info(), &proto.output()}) {
        for (const onnx::ValueInfoProto& value : *list) {
          if (value.type().has_tensor_type() && value.type().tensor_type().elem_type() != 0) {
            types.emplace(value.name(), value.type().tensor_type().elem_type());
          }
        }
      }
      for (const onnx::NodeProto& producer : proto.node()) {
        if (producer.output_size() != 1) continue;
        for (const onnx::AttributeProto& attribute : producer.attribute()) {
          if (producer.op_type() == "Cast" && attribute.name() == "to") {
            types.emplace(producer.output(0), static_cast<int>(attribute.i()));
          } else if (producer.op_type() == "Constant" && attribute.name() == "value") {
            types.emplace(producer.output(0), attribute.t().data_type());
          }
        }
      }
    }
    const auto found = declaredTypes->find(name);
    return found == declaredTypes->end() ? onnx::TensorProto::UNDEFINED : found->second;
  }

  Attribute ReadNodeAttribute(const onnx::AttributeProto& proto, const std::string& label) {
    if (proto.type() != onnx::AttributeProto::GRAPH) return ReadAttribute(proto, payloads);
    // The values a subgraph captures become inputs of its node, which only these operators expect.
    const std::string& op = reading->opType;
    if (op != "If" && op != "Loop" && op != "Scan") {
      throw Unsupported("attribute '" + proto.name() + "' is a graph, which operator " + op +
                        " does not take");
    }
    Attribute attribute;
    attribute.kind = Attribute::Kind::GRAPH;
    try {
      attribute.g = std::make_shared<const ImportedGraph>(
          Importer(proto.g(), graph.opset, this, budget, payloads).ImportSubgraph());
    } catch (const Unsupported& why) {
      throw Refusal(label + ", in its " + proto.name() + ": " + why.what());
    } catch (const Refusal& why) {
      throw Refusal(label + ", in its " + proto.name() + ": " + why.what());
    }
    return attribute;
  }

  int32_t Operand(const std::string& name) {
    const int32_t value = values.Find(name);
    if (value != -2) return value;
    if (const int32_t outer = Capture(name); outer != -2) return outer;
    for (const onnx::NodeProto& later : proto.node()) {
      for (const std::string& output : later.output()) {
        if (output == name) {
          throw Unsupported("input '" + name + "' is produced by a later node");
        }
      }
    }
    throw Unsupported("input '" + name + "' does not exist");
  }

  // A value of an enclosing scope under a number of this one, or -2 where no scope has it.
  int32_t Capture(const std::string& name) {
    if (!enclosing) return -2;
    const int32_t outer = enclosing->Find(name);
    if (outer < 0) return -2;
    GraphNode& node = *enclosing->reading;
    const size_t operands = node.inputs.size() - node.captures;
    auto position = std::find(node.inputs.begin() + static_cast<std::ptrdiff_t>(operands),
                              node.inputs.end(), outer);
    if (position == node.inputs.end()) {
      node.inputs.push_back(outer);
      ++node.captures;
      position = node.inputs.end() - 1;
    }
    const int32_t local = values.Define(name);
    graph.captured.emplace_back(local, static_cast<size_t>(position - node.inputs.begin()));
    return local;
  }

  // A value of this scope or of one that encloses it, captured on the way.
  int32_t Find(const std::string& name) {
    const int32_t value = values.Find(name);
    return value == -2 ? Capture(name) : value;
  }

  // Kept as a node without outputs, so that the numbers of the nodes stay those of the file.
  void ReadConstantNode(const onnx::NodeProto& node, GraphNode& added) {
    if (node.output_size() != 1 || node.input_size() != 0) {
      throw Unsupported("a Constant has no inputs and one output");
    }
    Tensor value = ConstantValue(node, payloads);
    Spend(StructureCost::kConstant + std::ssize(value.bytes));
    added.opType = "Constant";
    graph.constants.emplace_back(values.Define(node.output(0)), std::move(value));
  }

  void ReadOutputs(const ModelDescription& description) {
    for (const FeatureDescription& feature : description.outputs) {
      const auto listed =
          std::find_if(proto.output().begin(), proto.output().end(),
                       [&](const auto& output) { return output.name() == feature.name; });
      const int32_t value = values.Find(feature.name);
      if (listed == proto.output().end() || value < 0) {
        throw Refusal("output '" + feature.name + "' is described but not in the graph");
      }
      // An output's declared shape is the exporter's note, which some write wrong (a pooling whose
      // last window is dropped, say); the shape the graph computes is held to the description
      // once the graph is prepared.
      graph.outputs.push_back(value);
    }
  }

  // The parsed file stays while the import runs; what the import builds stays after it.
  void Spend(int64_t bytes) {
    budget.bytes += bytes;
    if (budget.bytes > kMaxModelBytes - budget.parsed) throw Refusal(LoadBytesRefusal());
  }

  const onnx::GraphProto& proto;
  Importer* enclosing;
  ImportBudget& budget;
  const Payloads& payloads;
  ImportedGraph graph;
  ValueTable values;
  std::optional<std::unordered_map<std::string, int>> declaredTypes;
  GraphNode* reading = nullptr;  // The node whose subgraphs are being read.
};

}  // namespace

ImportedGraph ImportOnnx(const ModelBytes& bytes, const ModelDescription& description) {
  // Refused as soon as the file's parts cannot fit, before they are parsed; the import counts
  // them again as it builds them.
  const auto fileBytes = static_cast<int64_t>(bytes.Size());
  const auto check = [&](const SplitModel& parts) {
    const LoadCost cost = CostOfSplit(fileBytes, parts);
    if (cost.parsed > kMaxModelBytes - cost.imported) throw Refusal(LoadBytesRefusal());
  };
  std::optional<SplitModel> split;
  if (bytes.Size() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    split = SplitPayloads(bytes, check);
  }
  if (!split) throw Refusal("the model is not a readable ONNX file");
  const LoadCost cost = CostOfParse(fileBytes, *split);
  if (cost.parsed > kMaxModelBytes - cost.imported) throw Refusal(LoadBytesRefusal());
  onnx::ModelProto model;
  if (!model.ParseFromString(split->structure)) {
    throw Refusal("the model is not a readable ONNX file");
  }
  std::string().swap(split->structure);  // The parsed messages hold all it said.
  CheckModelFrame(model);
  const int opset = StandardOpset(model);
  const int64_t inlined =
      InlineLocalFunctions(model, opset, kMaxModelBytes - cost.parsed - cost.imported);
  ImportBudget budget{.parsed = cost.parsed + inlined};
  const Payloads payloads{bytes, split->payloads};
  ImportedGraph graph =
      Importer(model.graph(), opset, nullptr, budget, payloads).ImportModel(description);
  graph.bytes = budget.bytes;
  return graph;
}

ImportedGraph ImportOnnx(std::span<const uint8_t> bytes, const ModelDescription& description) {
  return ImportOnnx(BytesInMemory(bytes), description);
}

}  // namespace ns_qim::runtime
