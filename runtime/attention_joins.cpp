#include "runtime/attention_joins.h"

#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime {
namespace {

class Heads {
 public:
  explicit Heads(ImportedGraph& graph)
      : graph(graph), readers(graph.valueNames.size()), writer(graph.valueNames.size(), kAbsent) {
    for (const auto& [value, tensor] : graph.constants) constantOf[value] = &tensor;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      const GraphNode& node = graph.nodes[i];
      for (const int32_t input : node.inputs) {
        if (input != kAbsent) ++readers[input];
      }
      for (const int32_t output : node.outputs) {
        if (output != kAbsent) writer[output] = static_cast<int32_t>(i);
      }
    }
    for (const int32_t output : graph.outputs) ++readers[output];
  }

  void Apply() {
    for (GraphNode& node : graph.nodes) {
      if (node.opType == "Softmax" && node.inputs.size() == 1 && node.outputs.size() == 1) {
        Join(node);
      }
    }
  }

 private:
  std::optional<float> Scalar(int32_t value) const {
    for (int hops = 0; value != kAbsent && hops < 8; ++hops) {
      const auto found = constantOf.find(value);
      if (found != constantOf.end()) {
        const Tensor& tensor = *found->second;
        if (tensor.type != DataType::FLOAT || tensor.Count() != 1) return std::nullopt;
        float scalar = 0;
        std::memcpy(&scalar, tensor.bytes.data(), sizeof(scalar));
        return scalar;
      }
      const GraphNode* node = Writer(value, "Identity", 1);
      if (!node) return std::nullopt;
      value = node->inputs[0];
    }
    return std::nullopt;
  }

  // The node of operator `op` with `operands` operands that writes `value` alone, or null.
  GraphNode* Writer(int32_t value, std::string_view op, size_t operands) const {
    if (value == kAbsent || writer[value] == kAbsent) return nullptr;
    GraphNode& node = graph.nodes[writer[value]];
    return node.opType == op && node.inputs.size() == operands && node.outputs.size() == 1
               ? &node
               : nullptr;
  }

  // The one node that reads `value`, where nothing else does.
  GraphNode* SoleReader(int32_t value) const {
    if (readers[value] != 1) return nullptr;
    for (size_t i = writer[value] + 1; i < graph.nodes.size(); ++i) {
      GraphNode& node = graph.nodes[i];
      for (const int32_t input : node.inputs) {
        if (input == value) return &node;
      }
    }
    return nullptr;
  }

  // The operand of a Transpose by `perm` that writes `value`, read by one node only.
  GraphNode* TurnedBy(int32_t value, const std::vector<int64_t>& perm) const {
    GraphNode* transpose = Writer(value, "Transpose", 1);
    if (!transpose || readers[value] != 1) return nullptr;
    const Attribute* given = transpose->FindAttribute("perm");
    return given && given->kind == Attribute::Kind::INTS && given->ints == perm ? transpose
                                                                                : nullptr;
  }

  // A softmax over the last of three axes; before opset 13 the axes from `axis` on are one row,
  // which is then the last too.
  bool OverLastAxis(const GraphNode& softmax) const {
    const int opset = softmax.opset != 0 ? softmax.opset : graph.opset;
    const Attribute* axis = softmax.FindAttribute("axis");
    if (!axis) return opset >= 13;
    return axis->kind == Attribute::Kind::INT && (axis->i == -1 || axis->i == 2);
  }

  void Join(GraphNode& softmax) {
    if (!OverLastAxis(softmax)) return;
    const int32_t scores = softmax.inputs[0];
    GraphNode* first = Writer(scores, "MatMul", 2);
    GraphNode* second = SoleReader(softmax.outputs[0]);
    if (!first || readers[scores] != 1 || !second || second->opType != "MatMul" ||
        second->inputs.size() != 2 || second->inputs[0] != softmax.outputs[0] ||
        second->outputs.size() != 1) {
      return;
    }
    GraphNode* after = SoleReader(second->outputs[0]);
    if (!after || after->opType != "Transpose" || after->inputs.size() != 1) return;
    const Attribute* afterPerm = after->FindAttribute("perm");
    if (!afterPerm || afterPerm->kind != Attribute::Kind::INTS ||
        afterPerm->ints != std::vector<int64_t>{1, 0, 2}) {
      return;
    }

    // The queries, scaled or not.
    float scale = 1;
    int32_t queries = first->inputs[0];
    GraphNode* scaling = nullptr;
    if (GraphNode* div = Writer(queries, "Div", 2); div && readers[queries] == 1) {
      const std::optional<float> by = Scalar(div->inputs[1]);
      if (!by) return;
      scale = 1 / *by;
      scaling = div;
      queries = div->inputs[0];
    } else if (GraphNode* mul = Writer(queries, "Mul", 2); mul && readers[queries] == 1) {
      const size_t side = Scalar(mul->inputs[1]) ? 0 : 1;
      const std::optional<float> by = Scalar(mul->inputs[1 - side]);
      if (!by) return;
      scale = *by;
      scaling = mul;
      queries = mul->inputs[side];
    }
    GraphNode* q = TurnedBy(queries, {1, 0, 2});
    GraphNode* k = TurnedBy(first->inputs[1], {1, 2, 0});
    GraphNode* v = TurnedBy(second->inputs[1], {1, 0, 2});
    if (!q || !k || !v) return;

    Attribute scaleAttribute;
    scaleAttribute.kind = Attribute::Kind::FLOAT;
    scaleAttribute.f = scale;
    const std::vector<int32_t> operands{q->inputs[0], k->inputs[0], v->inputs[0]};
    // The other nodes stay as empty places, as the import leaves a Constant node, so that the
    // nodes keep the numbers that a refusal gives them.
    for (GraphNode* node : {q, k, v, first, &softmax, second}) Clear(*node);
    if (scaling) Clear(*scaling);
    after->opType = "HeadAttention";
    after->opset = structural::kRuleOpset;
    after->inputs = operands;
    after->attributes = {{"scale", scaleAttribute}};
  }

  static void Clear(GraphNode& node) {
    node.opType = "Constant";
    node.inputs.clear();
    node.outputs.clear();
    node.attributes.clear();
  }

  ImportedGraph& graph;
  std::vector<int32_t> readers;
  std::vector<int32_t> writer;  // By value: the node that writes it, or kAbsent.
  std::map<int32_t, const Tensor*> constantOf;
};

}  // namespace

void JoinHeadAttention(ImportedGraph& graph) { Heads(graph).Apply(); }

}  // namespace ns_qim::runtime
