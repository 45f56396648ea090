#include "runtime/channel_shuffles.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime {
namespace {

class ShuffleJoin {
 public:
  explicit ShuffleJoin(ImportedGraph& graph)
      : graph(graph),
        readersOf(graph.valueNames.size()),
        writerOf(graph.valueNames.size(), kAbsent),
        isOutput(graph.valueNames.size()) {
    for (const auto& [value, tensor] : graph.constants) constants[value] = &tensor;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      for (const int32_t input : graph.nodes[i].inputs) {
        if (input != kAbsent) readersOf[input].push_back(static_cast<int32_t>(i));
      }
      for (const int32_t output : graph.nodes[i].outputs) {
        if (output != kAbsent) writerOf[output] = static_cast<int32_t>(i);
      }
    }
    for (const int32_t output : graph.outputs) isOutput[output] = true;
  }

  void Apply() {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (graph.nodes[i].opType == "Reshape") TryJoin(i);
    }
  }

 private:
  // The node that alone reads the only result of `node`, where it is of `opType`, or null.
  GraphNode* OnlyReader(const GraphNode& node, std::string_view opType) {
    if (node.outputs.size() != 1 || node.outputs[0] == kAbsent) return nullptr;
    const int32_t value = node.outputs[0];
    if (isOutput[value] || readersOf[value].size() != 1) return nullptr;
    GraphNode& reader = graph.nodes[readersOf[value][0]];
    return reader.opType == opType ? &reader : nullptr;
  }

  static bool PlainReshape(const GraphNode& reshape) {
    const Attribute* allowZero = reshape.FindAttribute("allowzero");
    return reshape.inputs.size() == 2 && reshape.inputs[0] != kAbsent &&
           reshape.inputs[1] != kAbsent && (!allowZero || allowZero->i == 0);
  }

  bool ConstantIs(int32_t value, std::initializer_list<int64_t> wanted) const {
    const auto found = constants.find(value);
    if (found == constants.end() || found->second->type != DataType::INT64) return false;
    const Tensor& tensor = *found->second;
    return std::ranges::equal(std::span(tensor.Data<int64_t>(), tensor.Count()), wanted);
  }

  // A Slice of channels, from a start to an end that the load will know: axes [1] (or [-3] of
  // four) and steps absent or [1].
  bool SlicesChannels(const GraphNode& slice, int32_t value) const {
    if (slice.opType != "Slice" || graph.opset < 10 || slice.inputs.size() < 4 ||
        slice.inputs[0] != value || slice.inputs[1] == kAbsent || slice.inputs[2] == kAbsent ||
        slice.outputs.size() != 1 || slice.outputs[0] == kAbsent) {
      return false;
    }
    const bool channels = ConstantIs(slice.inputs[3], {1}) || ConstantIs(slice.inputs[3], {-3});
    const bool unitSteps =
        slice.inputs.size() < 5 || slice.inputs[4] == kAbsent || ConstantIs(slice.inputs[4], {1});
    return channels && unitSteps;
  }

  // The Slices that read the shuffled channels, where they and Shape nodes are all its readers
  // and the node that joins them can stand at the last one's place: none of their results is read
  // before it.
  std::vector<int32_t> JoinableSlices(int32_t value) const {
    if (isOutput[value]) return {};
    std::vector<int32_t> slices;
    for (const int32_t reader : readersOf[value]) {
      const GraphNode& node = graph.nodes[reader];
      if (node.opType == "Shape") continue;
      if (!SlicesChannels(node, value)) return {};
      slices.push_back(reader);
    }
    if (slices.empty()) return {};
    std::ranges::sort(slices);
    for (const int32_t slice : slices) {
      for (const int32_t later : readersOf[graph.nodes[slice].outputs[0]]) {
        if (later < slices.back()) return {};
      }
    }
    return slices;
  }

  // The Concat of channels that writes `value`, where the shuffle and Shape nodes alone read it:
  // the shuffle can then gather from its parts where they lie.
  GraphNode* JoinableConcat(int32_t value) {
    if (writerOf[value] == kAbsent || isOutput[value]) return nullptr;
    GraphNode& concat = graph.nodes[writerOf[value]];
    const Attribute* axis = concat.FindAttribute("axis");
    if (concat.opType != "Concat" || !axis || (axis->i != 1 && axis->i != -3) ||
        concat.inputs.size() < 2 ||
        std::ranges::find(concat.inputs, kAbsent) != concat.inputs.end()) {
      return nullptr;
    }
    size_t others = 0;
    for (const int32_t reader : readersOf[value]) {
      if (graph.nodes[reader].opType != "Shape") ++others;
    }
    return others == 1 ? &concat : nullptr;
  }

  // The joined nodes are left as the import leaves a Constant node, without operands or results,
  // so that the nodes keep the numbers that a refusal gives them.
  static void Empty(GraphNode& node) {
    node.opType = "Constant";
    node.inputs.clear();
    node.outputs.clear();
    node.attributes.clear();
  }

  void TryJoin(size_t at) {
    GraphNode& first = graph.nodes[at];
    if (!PlainReshape(first)) return;
    GraphNode* transpose = OnlyReader(first, "Transpose");
    if (!transpose) return;
    const Attribute* perm = transpose->FindAttribute("perm");
    if (!perm || perm->ints != std::vector<int64_t>{0, 2, 1, 3, 4}) return;
    GraphNode* last = OnlyReader(*transpose, "Reshape");
    if (!last || !PlainReshape(*last) || last->outputs.size() != 1) return;

    const int32_t source = first.inputs[0];
    GraphNode* concat = JoinableConcat(source);
    std::vector<int32_t> inputs = concat ? concat->inputs : std::vector<int32_t>{source};
    const auto parts = static_cast<int64_t>(inputs.size());
    inputs.push_back(first.inputs[1]);
    inputs.push_back(last->inputs[1]);
    const int32_t shuffled = last->outputs[0];
    const std::vector<int32_t> slices = JoinableSlices(shuffled);
    // Where Shape nodes read the shuffled value, as exporters compute the ends of halves, the
    // three nodes stay for them; the load then knows the shape, and no run reads the elements.
    const bool keep = !slices.empty() && readersOf[shuffled].size() != slices.size();
    GraphNode* joined = last;
    std::vector<int32_t> outputs = last->outputs;
    if (!slices.empty()) {
      outputs.clear();
      for (const int32_t s : slices) {
        const GraphNode& slice = graph.nodes[s];
        inputs.push_back(slice.inputs[1]);
        inputs.push_back(slice.inputs[2]);
        outputs.push_back(slice.outputs[0]);
      }
      joined = &graph.nodes[slices.back()];
      for (const int32_t s : slices) {
        if (&graph.nodes[s] != joined) Empty(graph.nodes[s]);
      }
    }
    Attribute ranges;
    ranges.i = static_cast<int64_t>(slices.size());
    const auto joinedAt = static_cast<int32_t>(joined - graph.nodes.data());
    for (const int32_t input : inputs) readersOf[input].push_back(joinedAt);
    joined->opType = "ChannelShuffle";
    joined->opset = structural::kRuleOpset;
    joined->inputs = std::move(inputs);
    joined->outputs = std::move(outputs);
    Attribute partCount;
    partCount.i = parts;
    joined->attributes = {{"parts", partCount}, {"ranges", ranges}};
    if (keep) return;
    // A Concat that Shape nodes read too stays for them, and no run reads it.
    if (concat && readersOf[source].size() == 1) Empty(*concat);
    if (joined != last) Empty(*last);
    Empty(*transpose);
    Empty(first);
  }

  ImportedGraph& graph;
  // By value: the nodes that read it, in order, as the graph stood before the rule.
  std::vector<std::vector<int32_t>> readersOf;
  std::vector<int32_t> writerOf;  // By value: the node that writes it, or kAbsent.
  std::vector<bool> isOutput;
  std::map<int32_t, const Tensor*> constants;
};

}  // namespace

void JoinChannelShuffles(ImportedGraph& graph) { ShuffleJoin(graph).Apply(); }

}  // namespace ns_qim::runtime
