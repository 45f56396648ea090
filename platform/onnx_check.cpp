/*
 * Decides whether bytes can be handed on as an ONNX model that fits its description. After
 * parsing, it compares the names of the inputs and outputs, then the data of the tensors, then the
 * nodes in graph order against a growing set of known names. Each step runs only when the ones
 * before it have passed. The sets hold views into the parsed model and the description, so neither
 * may change or go away while they are in use.
 */
#include "platform/onnx_check.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

namespace ns_qim {
namespace {

using onnx::TensorProto;

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int kMaxRank = 32;

// A reader takes the field of the tensor's type when that is filled, otherwise the raw bytes.
int64_t ElementsHeld(const TensorProto& tensor) {
  const auto held = [&](int typedCount, int elementBytes) {
    // Division drops an incomplete last element: 10 raw bytes hold two floats.
    return typedCount > 0 ? typedCount : std::ssize(tensor.raw_data()) / elementBytes;
  };
  switch (tensor.data_type()) {
    case TensorProto::FLOAT:
      return held(tensor.float_data_size(), 4);
    case TensorProto::DOUBLE:
      return held(tensor.double_data_size(), 8);
    case TensorProto::INT64:
      return held(tensor.int64_data_size(), 8);
    case TensorProto::INT32:
      return held(tensor.int32_data_size(), 4);
    case TensorProto::FLOAT16:
    case TensorProto::INT16:
    case TensorProto::UINT16:
      // The typed field spends a whole int32 on each of these elements, whereas the raw bytes
      // spend two.
      return held(tensor.int32_data_size(), 2);
    case TensorProto::BOOL:
    case TensorProto::INT8:
    case TensorProto::UINT8:
      return held(tensor.int32_data_size(), 1);
    default:
      // A tensor of another type passes IsComplete only if an extent of zero makes it empty.
      return 0;
  }
}

bool IsComplete(const TensorProto& tensor) {
  if (tensor.dims_size() > kMaxRank) return false;
  // A tensor without extents is a scalar and needs one element.
  int64_t promised = 1;
  for (const int64_t extent : tensor.dims()) {
    if (extent < 0 || extent > kMaxCount) return false;
    // Both factors are at most 2^31 - 1, so the product stays below 2^62 and cannot overflow
    // before it is tested.
    promised *= extent;
    if (promised > kMaxCount) return false;
  }
  return promised <= ElementsHeld(tensor);
}

bool HasCompleteTensors(const onnx::GraphProto& graph) {
  for (const onnx::NodeProto& node : graph.node()) {
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (attribute.has_t() && !IsComplete(attribute.t())) return false;
    }
  }
  return std::all_of(graph.initializer().begin(), graph.initializer().end(), IsComplete);
}

std::set<std::string_view> NamesOf(const auto& values) {
  std::set<std::string_view> names;
  for (const auto& value : values) {
    // Protobuf messages offer name() as a method, feature descriptions have it as a field.
    if constexpr (requires { value.name(); }) {
      names.insert(value.name());
    } else {
      names.insert(value.name);
    }
  }
  return names;
}

bool HasFeatures(const onnx::GraphProto& graph, const ModelDescription& description) {
  // Older exporters list the weights among the inputs.
  std::set<std::string_view> inputs = NamesOf(graph.input());
  for (const TensorProto& weights : graph.initializer()) inputs.erase(weights.name());
  // Inputs must match exactly, because an undescribed one would get no value; additional outputs
  // are accepted. The ordered sets meet the need of includes for sorted ranges.
  return inputs == NamesOf(description.inputs) &&
         std::ranges::includes(NamesOf(graph.output()), NamesOf(description.outputs));
}

// OpenCV reads these operands without counting them, and protobuf then complains on stderr.
bool HasEnoughOperands(const onnx::NodeProto& node) {
  // A Constant carries its value in an attribute and has no operands.
  if (node.op_type() == "Constant") return true;
  return node.input_size() >= (node.op_type() == "Resize" ? 2 : 1);
}

// A convolution divides by its number of groups.
bool HasNoGroups(const onnx::AttributeProto& attribute) {
  // An attribute that holds no integer reads as 0 and is refused as well; a node without the
  // attribute passes.
  return attribute.name() == "group" && attribute.i() < 1;
}

// One changed byte in a name is enough for an operand that nothing produces, and OpenCV crashes.
bool HasSoundNodes(const onnx::GraphProto& graph) {
  std::set<std::string_view> known = NamesOf(graph.input());
  known.merge(NamesOf(graph.initializer()));
  known.insert("");  // An optional operand that is left out.
  const auto isKnown = [&](std::string_view name) { return known.contains(name); };

  for (const onnx::NodeProto& node : graph.node()) {
    if (!HasEnoughOperands(node) ||
        !std::all_of(node.input().begin(), node.input().end(), isKnown) ||
        std::any_of(node.attribute().begin(), node.attribute().end(), HasNoGroups)) {
      return false;
    }
    // Outputs become known after the node's own operands were checked, so a node cannot feed
    // itself or use the result of a later one.
    known.insert(node.output().begin(), node.output().end());
  }
  return true;
}

}  // namespace

bool IsSoundOnnxModel(std::span<const uint8_t> bytes, const ModelDescription& description) {
  onnx::ModelProto model;
  // ParseFromArray takes an int, so the size has to be tested before the cast.
  return std::ssize(bytes) <= kMaxCount &&
         model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
         HasFeatures(model.graph(), description) && HasCompleteTensors(model.graph()) &&
         HasSoundNodes(model.graph());
}

}  // namespace ns_qim
