/*
 * Starts at each Erf node and matches outwards: back to the scaling that feeds it, then forward
 * through an Add to two products. The readers, writers and constants that it looks up come from
 * the ValueIndex base. A chain that fails at some step is left as it was, since nodes change only
 * after the whole match; then four are cleared and the last product becomes the Gelu where it
 * stands.
 */
#include "runtime/gelu_joins.h"

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/value_index.h"

namespace ns_qim::runtime {
namespace {

class GeluChain : ValueIndex {
 public:
  explicit GeluChain(ImportedGraph& graph) : ValueIndex(graph), graph(graph) {}

  // Join rewrites nodes in place: this loop's references and the node numbers in `writer` both
  // rely on nodes keeping their positions.
  void Apply() {
    for (GraphNode& node : graph.nodes) {
      if (node.opType == "Erf" && node.inputs.size() == 1 && node.outputs.size() == 1) Join(node);
    }
  }

 private:
  // The scalar that a FLOAT constant of one element holds, through Identity nodes that copy it.
  // One of more than one axis would add axes to a result of fewer, which Gelu keeps as x's.
  std::optional<float> Scalar(int32_t value) const {
    // The bound allows up to seven Identity nodes before the constant: the eighth lookup is the
    // last.
    for (int hops = 0; value != kAbsent && hops < 8; ++hops) {
      const auto found = constantOf.find(value);
      if (found != constantOf.end()) {
        const Tensor& tensor = *found->second;
        if (tensor.type != DataType::FLOAT || tensor.Count() != 1 || tensor.shape.size() > 1) {
          return std::nullopt;
        }
        float scalar = 0;
        std::memcpy(&scalar, tensor.bytes.data(), sizeof(scalar));
        return scalar;
      }
      const GraphNode* node = Writer(value, "Identity");
      if (!node || node->inputs.size() != 1) return std::nullopt;
      value = node->inputs[0];
    }
    return std::nullopt;
  }

  // A float that an exporter wrote for `exact`: within a few units in its last place.
  static bool Near(std::optional<float> scalar, double exact) {
    // The tolerance is relative, so `exact` must be positive. For sqrt(2) it is about 1.4e-6:
    // 1.4142135 passes, 1.41421 does not. An absent scalar or a NaN fails.
    return scalar && std::abs(*scalar - exact) <= 1e-6 * exact;
  }

  GraphNode* Writer(int32_t value, std::string_view op) const {
    if (value == kAbsent || writer[value] == kAbsent) return nullptr;
    GraphNode& node = graph.nodes[writer[value]];
    // For Identity, `binary` means the one operand it takes; other operators need two, so callers
    // may index both inputs unchecked.
    const bool binary = op == "Identity" ? node.inputs.size() == 1 : node.inputs.size() == 2;
    return node.opType == op && binary && node.outputs.size() == 1 ? &node : nullptr;
  }

  // The node that alone reads `value`, where it is a product of two operands.
  GraphNode* SoleProduct(int32_t value) const {
    if (readers[value] != 1) return nullptr;
    // Nodes follow their producers, so a reader can only come after the writer. For a value that
    // no node writes, kAbsent + 1 starts the search at 0.
    for (size_t i = writer[value] + 1; i < graph.nodes.size(); ++i) {
      GraphNode& node = graph.nodes[i];
      for (const int32_t input : node.inputs) {
        if (input != value) continue;
        return node.opType == "Mul" && node.inputs.size() == 2 && node.outputs.size() == 1
                   ? &node
                   : nullptr;
      }
    }
    return nullptr;
  }

  static int32_t Other(const GraphNode& node, int32_t value) {
    return node.inputs[0] == value ? node.inputs[1] : node.inputs[0];
  }

  // x itself, where `value` is x / sqrt(2) or x times its inverse, read by the Erf alone.
  int32_t ScaledOperand(int32_t value) const {
    if (readers[value] != 1) return kAbsent;
    // Only the divisor may be the constant here, while a Mul may hold its constant on either side.
    if (const GraphNode* div = Writer(value, "Div")) {
      return Near(Scalar(div->inputs[1]), std::numbers::sqrt2) ? div->inputs[0] : kAbsent;
    }
    if (const GraphNode* mul = Writer(value, "Mul")) {
      for (size_t side = 0; side < 2; ++side) {
        if (Near(Scalar(mul->inputs[1 - side]), 1 / std::numbers::sqrt2)) return mul->inputs[side];
      }
    }
    return kAbsent;
  }

  // 0.5 is exact as a float, so this needs no tolerance; a missing scalar compares unequal.
  // Halving counts only as a Mul by 0.5, not as a Div by 2.
  bool IsHalf(int32_t value) const { return Scalar(value) == 0.5f; }

  void Join(GraphNode& erf) {
    const int32_t x = ScaledOperand(erf.inputs[0]);
    const int32_t erfOut = erf.outputs[0];
    if (x == kAbsent || readers[erfOut] != 1) return;
    // ScaledOperand has found a node that writes this value, so the index is valid here.
    GraphNode* scaled = graph.nodes.data() + writer[erf.inputs[0]];
    GraphNode* shift = nullptr;
    for (size_t i = writer[erfOut] + 1; i < graph.nodes.size() && !shift; ++i) {
      GraphNode& node = graph.nodes[i];
      if (node.opType == "Add" && node.inputs.size() == 2 && node.outputs.size() == 1 &&
          (node.inputs[0] == erfOut || node.inputs[1] == erfOut)) {
        shift = &node;
      }
    }
    if (!shift || Scalar(Other(*shift, erfOut)) != 1.0f) return;
    const int32_t sum = shift->outputs[0];
    GraphNode* first = SoleProduct(sum);
    if (!first) return;
    // What multiplies the sum tells the three spellings apart: x itself, the constant 0.5, or a
    // product that halves x.
    const int32_t factor = Other(*first, sum);
    std::vector<GraphNode*> gone{scaled, &erf, shift};
    GraphNode* last = nullptr;
    if (factor == x) {
      // (x * s) / 2.
      GraphNode* halving = SoleProduct(first->outputs[0]);
      if (!halving || !IsHalf(Other(*halving, first->outputs[0]))) return;
      gone.push_back(first);
      last = halving;
    } else if (IsHalf(factor)) {
      // x * (s / 2).
      GraphNode* times = SoleProduct(first->outputs[0]);
      if (!times || Other(*times, first->outputs[0]) != x) return;
      gone.push_back(first);
      last = times;
    } else if (GraphNode* halved = Writer(factor, "Mul"); halved && readers[factor] == 1) {
      // (x / 2) * s.
      const bool halvesX = (halved->inputs[0] == x && IsHalf(halved->inputs[1])) ||
                           (halved->inputs[1] == x && IsHalf(halved->inputs[0]));
      if (!halvesX) return;
      gone.push_back(halved);
      last = first;
    } else {
      return;
    }
    // In each spelling `gone` holds four nodes and `last` is the fifth. `last` keeps its output
    // number and position, so its readers need no change and x is still written before it.
    for (GraphNode* node : gone) ClearJoinedNode(*node);
    last->opType = "Gelu";
    last->opset = kGeluOpset;
    last->inputs = {x};
    // Without attributes, Gelu takes its default form, the exact one with erf rather than the tanh
    // approximation.
    last->attributes.clear();
  }

  static constexpr int kGeluOpset = 20;  // Where the standard introduced Gelu.

  ImportedGraph& graph;
};

}  // namespace

void JoinGelu(ImportedGraph& graph) { GeluChain(graph).Apply(); }

}  // namespace ns_qim::runtime
