#include "runtime/normalization_joins.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/operators/structural.h"
#include "runtime/value_index.h"

namespace ns_qim::runtime {
namespace {

class Chain : ValueIndex {
 public:
  explicit Chain(ImportedGraph& graph) : ValueIndex(graph), graph(graph) {}

  void Apply() {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (graph.nodes[i].opType == "Div") Join(i);
    }
  }

 private:
  // The constant that a value is, through any Identity nodes that copy one, or null.
  const Tensor* Constant(int32_t value) {
    for (int hops = 0; value != kAbsent && hops < 8; ++hops) {
      const auto found = constantOf.find(value);
      if (found != constantOf.end()) return found->second;
      const GraphNode* node = Writer(value, "Identity");
      if (!node || node->inputs.size() != 1) return nullptr;
      value = node->inputs[0];
    }
    return nullptr;
  }

  std::optional<float> Scalar(int32_t value) {
    const Tensor* tensor = Constant(value);
    if (!tensor || tensor->type != DataType::FLOAT || tensor->Count() != 1) return std::nullopt;
    float scalar = 0;
    std::memcpy(&scalar, tensor->bytes.data(), sizeof(scalar));
    return scalar;
  }

  // A constant FLOAT operand that varies along the last axis at most, which LayerNormalization
  // takes as its scale or bias.
  bool IsRowConstant(int32_t value) {
    const Tensor* tensor = Constant(value);
    if (!tensor || tensor->type != DataType::FLOAT || tensor->shape.empty()) return false;
    return std::all_of(tensor->shape.begin(), tensor->shape.end() - 1,
                       [](int64_t extent) { return extent == 1; });
  }

  GraphNode* Writer(int32_t value, std::string_view op) {
    if (value == kAbsent || writer[value] == kAbsent) return nullptr;
    GraphNode& node = graph.nodes[writer[value]];
    return node.opType == op && node.outputs.size() == 1 ? &node : nullptr;
  }

  // The node that alone reads `value`, if it is of operator `op` and has two operands.
  GraphNode* SoleReader(int32_t value, std::string_view op) {
    if (readers[value] != 1) return nullptr;
    for (size_t i = writer[value] + 1; i < graph.nodes.size(); ++i) {
      GraphNode& node = graph.nodes[i];
      if (std::find(node.inputs.begin(), node.inputs.end(), value) == node.inputs.end()) continue;
      return node.opType == op && node.inputs.size() == 2 && node.outputs.size() == 1 ? &node
                                                                                      : nullptr;
    }
    return nullptr;
  }

  // A mean over the last axis alone that keeps it, of a value that nothing else reads.
  GraphNode* MeanOverLastAxis(int32_t value) {
    GraphNode* mean = Writer(value, "ReduceMean");
    if (!mean || readers[value] != 1 || mean->inputs.empty()) return nullptr;
    const Attribute* keep = mean->FindAttribute("keepdims");
    if (keep && (keep->kind != Attribute::Kind::INT || keep->i != 1)) return nullptr;
    if (const Attribute* axes = mean->FindAttribute("axes")) {
      const bool last =
          axes->kind == Attribute::Kind::INTS && axes->ints == std::vector<int64_t>{-1};
      return last && mean->inputs.size() == 1 ? mean : nullptr;
    }
    // From opset 18 the axes are an operand.
    const Tensor* axes = mean->inputs.size() == 2 ? Constant(mean->inputs[1]) : nullptr;
    if (!axes || axes->type != DataType::INT64 || axes->Count() != 1) return nullptr;
    int64_t axis = 0;
    std::memcpy(&axis, axes->bytes.data(), sizeof(axis));
    return axis == -1 ? mean : nullptr;
  }

  // Whether `value` is d squared, as Pow(d, 2) or Mul(d, d), and nothing else reads it.
  bool IsSquareOf(int32_t value, int32_t d) {
    if (readers[value] != 1) return false;
    if (const GraphNode* pow = Writer(value, "Pow")) {
      return pow->inputs.size() == 2 && pow->inputs[0] == d && Scalar(pow->inputs[1]) == 2.0f;
    }
    const GraphNode* mul = Writer(value, "Mul");
    return mul && mul->inputs.size() == 2 && mul->inputs[0] == d && mul->inputs[1] == d;
  }

  void Join(size_t at) {
    GraphNode& div = graph.nodes[at];
    if (div.inputs.size() != 2 || div.outputs.size() != 1 || div.inputs[1] == kAbsent) return;
    const int32_t d = div.inputs[0];
    GraphNode* sqrt = Writer(div.inputs[1], "Sqrt");
    if (!sqrt || readers[div.inputs[1]] != 1 || sqrt->inputs.size() != 1) return;
    GraphNode* shift = Writer(sqrt->inputs[0], "Add");
    if (!shift || readers[sqrt->inputs[0]] != 1 || shift->inputs.size() != 2) return;
    const size_t epsilonSide = Scalar(shift->inputs[1]) ? 1 : 0;
    const std::optional<float> epsilon = Scalar(shift->inputs[epsilonSide]);
    GraphNode* variance = MeanOverLastAxis(shift->inputs[1 - epsilonSide]);
    if (!epsilon || !variance || !IsSquareOf(variance->inputs[0], d)) return;
    GraphNode* square = graph.nodes.data() + writer[variance->inputs[0]];
    GraphNode* sub = Writer(d, "Sub");
    const bool squaredByMul = square->opType == "Mul";
    if (!sub || sub->inputs.size() != 2 || readers[d] != (squaredByMul ? 3 : 2)) return;
    const int32_t x = sub->inputs[0];
    GraphNode* mean = MeanOverLastAxis(sub->inputs[1]);
    if (!mean || mean->inputs[0] != x) return;

    GraphNode* scale = SoleReader(div.outputs[0], "Mul");
    if (!scale) return;
    const int32_t gamma = scale->inputs[scale->inputs[0] == div.outputs[0] ? 1 : 0];
    if (!IsRowConstant(gamma)) return;
    GraphNode* last = scale;
    int32_t beta = kAbsent;
    if (GraphNode* shiftBy = SoleReader(scale->outputs[0], "Add")) {
      const int32_t other = shiftBy->inputs[shiftBy->inputs[0] == scale->outputs[0] ? 1 : 0];
      if (IsRowConstant(other)) {
        last = shiftBy;
        beta = other;
      }
    }

    // The nodes of the chain stay as empty places, as the import leaves a Constant node, so that
    // the nodes keep the numbers that a refusal gives them.
    for (GraphNode* node : {mean, sub, square, variance, shift, sqrt, &div}) ClearJoinedNode(*node);
    if (last != scale) ClearJoinedNode(*scale);
    Attribute axis;
    axis.kind = Attribute::Kind::INT;
    axis.i = -1;
    Attribute shiftAttribute;
    shiftAttribute.kind = Attribute::Kind::FLOAT;
    shiftAttribute.f = *epsilon;
    last->opType = "LayerNormalization";
    last->opset = 17;
    last->inputs = beta == kAbsent ? std::vector<int32_t>{x, gamma} : std::vector{x, gamma, beta};
    last->attributes = {{"axis", axis}, {"epsilon", shiftAttribute}};
    TakeSum(*last, x);
  }

  // A sum of two values that only the normalisation reads, as a residual connection writes it
  // before one, is added by the normalisation as it reads them: the sum is then never written
  // whole and read back. A constant addend is left to the node before, which may take it in as
  // its bias.
  void TakeSum(GraphNode& normalization, int32_t x) {
    GraphNode* add = Writer(x, "Add");
    // The mean and the difference read it.
    if (!add || add->inputs.size() != 2 || readers[x] != 2) return;
    for (const int32_t addend : add->inputs) {
      if (addend == kAbsent || Constant(addend)) return;
    }
    std::vector<int32_t> inputs = add->inputs;
    inputs.insert(inputs.end(), normalization.inputs.begin() + 1, normalization.inputs.end());
    ClearJoinedNode(*add);
    normalization.opType = "SumLayerNormalization";
    normalization.opset = structural::kRuleOpset;
    normalization.inputs = std::move(inputs);
  }

  ImportedGraph& graph;
};

}  // namespace

void JoinLayerNormalization(ImportedGraph& graph) { Chain(graph).Apply(); }

}  // namespace ns_qim::runtime
