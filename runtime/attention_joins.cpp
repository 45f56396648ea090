#include "runtime/attention_joins.h"

#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/operators/structural.h"
#include "runtime/value_index.h"

namespace ns_qim::runtime {
namespace {

class Heads : ValueIndex {
 public:
  explicit Heads(ImportedGraph& graph) : ValueIndex(graph), graph(graph) {}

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

  // A softmax over the last of `rank` axes; before opset 13 the axes from `axis` on are one
  // row, which is then the last too.
  bool OverLastAxis(const GraphNode& softmax, int64_t rank) const {
    const int opset = softmax.opset != 0 ? softmax.opset : graph.opset;
    const Attribute* axis = softmax.FindAttribute("axis");
    if (!axis) return opset >= 13;
    return axis->kind == Attribute::Kind::INT && (axis->i == -1 || axis->i == rank - 1);
  }

  // The scalar by which a Mul or Div that writes `value` alone scales its other operand, which
  // goes to `scaled`; the node goes to `scaling`.
  std::optional<float> ScaleOf(int32_t value, int32_t& scaled, GraphNode*& scaling) const {
    if (readers[value] != 1) return std::nullopt;
    if (GraphNode* div = Writer(value, "Div", 2)) {
      const std::optional<float> by = Scalar(div->inputs[1]);
      if (!by) return std::nullopt;
      scaled = div->inputs[0];
      scaling = div;
      return 1 / *by;
    }
    GraphNode* mul = Writer(value, "Mul", 2);
    if (!mul) return std::nullopt;
    const size_t side = Scalar(mul->inputs[1]) ? 0 : 1;
    const std::optional<float> by = Scalar(mul->inputs[1 - side]);
    if (!by) return std::nullopt;
    scaled = mul->inputs[side];
    scaling = mul;
    return *by;
  }

  // Where the operand that the product reads as `value` lies: through a Transpose that puts its
  // heads before its positions, or as it is, heads first. The Transpose goes to `turn`.
  int32_t Operand(int32_t value, const std::vector<int64_t>& positionsFirst,
                  const std::vector<int64_t>& headsFirst, bool& isHeadsFirst,
                  GraphNode*& turn) const {
    if ((turn = TurnedBy(value, positionsFirst))) {
      isHeadsFirst = false;
      return turn->inputs[0];
    }
    isHeadsFirst = true;
    if (headsFirst.empty()) return value;
    turn = TurnedBy(value, headsFirst);
    return turn ? turn->inputs[0] : kAbsent;
  }

  void Join(GraphNode& softmax) {
    GraphNode* second = SoleReader(softmax.outputs[0]);
    if (!second || second->opType != "MatMul" || second->inputs.size() != 2 ||
        second->inputs[0] != softmax.outputs[0] || second->outputs.size() != 1) {
      return;
    }
    GraphNode* after = SoleReader(second->outputs[0]);
    if (!after || after->opType != "Transpose" || after->inputs.size() != 1 ||
        after->outputs.size() != 1) {
      return;
    }
    const Attribute* afterPerm = after->FindAttribute("perm");
    if (!afterPerm || afterPerm->kind != Attribute::Kind::INTS) return;
    const std::vector<int64_t>& perm = afterPerm->ints;
    const bool four = perm == std::vector<int64_t>{0, 2, 1, 3};
    if (!four && perm != std::vector<int64_t>{1, 0, 2}) return;
    const int64_t rank = four ? 4 : 3;
    if (!OverLastAxis(softmax, rank)) return;

    // A mask added to the scores, which are scaled, or else the queries are.
    int32_t scores = softmax.inputs[0];
    int32_t mask = kAbsent;
    GraphNode* masking = Writer(scores, "Add", 2);
    if (masking && readers[scores] == 1) {
      for (size_t side = 0; side < 2 && mask == kAbsent; ++side) {
        int32_t product = masking->inputs[side];
        GraphNode* unused = nullptr;
        ScaleOf(product, product, unused);
        if (Writer(product, "MatMul", 2)) {
          mask = masking->inputs[1 - side];
          scores = masking->inputs[side];
        }
      }
      if (mask == kAbsent) return;
    } else {
      masking = nullptr;
    }
    float scale = 1;
    GraphNode* scaling = nullptr;
    if (const std::optional<float> by = ScaleOf(scores, scores, scaling)) scale = *by;
    GraphNode* first = Writer(scores, "MatMul", 2);
    if (!first || readers[scores] != 1) return;
    int32_t queries = first->inputs[0];
    if (!scaling) {
      if (const std::optional<float> by = ScaleOf(queries, queries, scaling)) scale = *by;
    }

    const std::vector<int64_t> sideways =
        four ? std::vector<int64_t>{0, 2, 1, 3} : std::vector<int64_t>{1, 0, 2};
    const std::vector<int64_t> keysTurned =
        four ? std::vector<int64_t>{0, 2, 3, 1} : std::vector<int64_t>{1, 2, 0};
    const std::vector<int64_t> keysFlipped =
        four ? std::vector<int64_t>{0, 1, 3, 2} : std::vector<int64_t>{0, 2, 1};
    bool headsFirst[3] = {};
    GraphNode* turns[3] = {};
    const int32_t operands[3] = {
        Operand(queries, sideways, {}, headsFirst[0], turns[0]),
        Operand(first->inputs[1], keysTurned, keysFlipped, headsFirst[1], turns[1]),
        Operand(second->inputs[1], sideways, {}, headsFirst[2], turns[2])};
    if (operands[1] == kAbsent) return;

    Attribute scaleAttribute;
    scaleAttribute.kind = Attribute::Kind::FLOAT;
    scaleAttribute.f = scale;
    Attribute rankAttribute;
    rankAttribute.kind = Attribute::Kind::INT;
    rankAttribute.i = rank;
    Attribute order;
    order.kind = Attribute::Kind::INTS;
    for (const bool flag : headsFirst) order.ints.push_back(flag ? 1 : 0);
    // The other nodes stay as empty places, as the import leaves a Constant node, so that the
    // nodes keep the numbers that a refusal gives them.
    for (GraphNode* node :
         {first, &softmax, second, scaling, masking, turns[0], turns[1], turns[2]}) {
      if (node) ClearJoinedNode(*node);
    }
    after->opType = "HeadAttention";
    after->opset = structural::kRuleOpset;
    after->inputs = {operands[0], operands[1], operands[2]};
    if (mask != kAbsent) after->inputs.push_back(mask);
    after->attributes = {
        {"scale", scaleAttribute}, {"rank", rankAttribute}, {"heads_first", order}};
  }

  ImportedGraph& graph;
};

}  // namespace

void JoinHeadAttention(ImportedGraph& graph) { Heads(graph).Apply(); }

}  // namespace ns_qim::runtime
