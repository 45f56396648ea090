#include "runtime/average_folds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/graph_rules.h"

namespace ns_qim::runtime {
namespace {

// How the rank of a node's first result follows from its operands, where the graph alone tells.
enum class RankRule : uint8_t { OF_WEIGHTS, OF_SCALES, OF_FIRST, OF_BROADCAST };

struct RankEntry {
  std::string_view opType;
  RankRule rule;
};

constexpr RankEntry kRankRules[] = {
    {"Conv", RankRule::OF_WEIGHTS},
    {"ConvTranspose", RankRule::OF_WEIGHTS},
    {"Resize", RankRule::OF_SCALES},
    {"Upsample", RankRule::OF_SCALES},
    {"Relu", RankRule::OF_FIRST},
    {"LeakyRelu", RankRule::OF_FIRST},
    {"Sigmoid", RankRule::OF_FIRST},
    {"HardSigmoid", RankRule::OF_FIRST},
    {"HardSwish", RankRule::OF_FIRST},
    {"Tanh", RankRule::OF_FIRST},
    {"Clip", RankRule::OF_FIRST},
    {"Neg", RankRule::OF_FIRST},
    {"Identity", RankRule::OF_FIRST},
    {"BatchNormalization", RankRule::OF_FIRST},
    {"MaxPool", RankRule::OF_FIRST},
    {"AveragePool", RankRule::OF_FIRST},
    {"GlobalAveragePool", RankRule::OF_FIRST},
    {"GlobalMaxPool", RankRule::OF_FIRST},
    {"Add", RankRule::OF_BROADCAST},
    {"Sub", RankRule::OF_BROADCAST},
    {"Mul", RankRule::OF_BROADCAST},
    {"Div", RankRule::OF_BROADCAST},
};

constexpr int64_t kUnknown = -1;
constexpr int64_t kBeforeAll = -1;  // The place of a node that goes before every other.

class AverageSplits {
 public:
  explicit AverageSplits(ImportedGraph& graph)
      : graph(graph),
        readers(graph.valueNames.size()),
        producer(graph.valueNames.size(), kAbsent),
        constantAt(graph.valueNames.size(), kAbsent),
        rank(graph.valueNames.size(), kUnknown) {
    for (size_t k = 0; k < graph.constants.size(); ++k) {
      const auto& [value, tensor] = graph.constants[k];
      constantAt[value] = static_cast<int32_t>(k);
      rank[value] = static_cast<int64_t>(tensor.shape.size());
    }
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      const GraphNode& node = graph.nodes[i];
      for (const int32_t input : node.inputs) {
        if (input != kAbsent) ++readers[input];
      }
      for (const int32_t output : node.outputs) {
        if (output != kAbsent) producer[output] = static_cast<int32_t>(i);
      }
      // Nodes come after the producers of their operands, so one pass sees every rank it needs.
      if (!node.outputs.empty() && node.outputs[0] != kAbsent) {
        rank[node.outputs[0]] = RankOf(node);
      }
    }
    for (const int32_t output : graph.outputs) ++readers[output];
  }

  // Each split puts two averages in place of the sum: each right after the node that writes what
  // it reads, while that value is likely still in the cache, or first of all where the graph
  // gives the value. The others keep their order.
  void Apply() {
    std::vector<std::pair<int64_t, GraphNode>> added;
    for (size_t i = 0; i < graph.nodes.size(); ++i) Split(i, added);
    if (added.empty()) return;
    std::ranges::stable_sort(added, {}, &std::pair<int64_t, GraphNode>::first);
    std::vector<GraphNode> nodes;
    nodes.reserve(graph.nodes.size() + added.size());
    auto next = added.begin();
    for (; next != added.end() && next->first == kBeforeAll; ++next) {
      nodes.push_back(std::move(next->second));
    }
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (!graph.nodes[i].opType.empty()) nodes.push_back(std::move(graph.nodes[i]));
      for (; next != added.end() && next->first == static_cast<int64_t>(i); ++next)
        nodes.push_back(std::move(next->second));
    }
    graph.nodes = std::move(nodes);
  }

 private:
  const Tensor* Constant(int32_t value) const {
    if (value == kAbsent || constantAt[value] == kAbsent) return nullptr;
    return &graph.constants[constantAt[value]].second;
  }

  int64_t RankOfValue(int32_t value) const { return value == kAbsent ? kUnknown : rank[value]; }

  int64_t RankOf(const GraphNode& node) const {
    const auto entry =
        std::ranges::find(kRankRules, std::string_view(node.opType), &RankEntry::opType);
    if (entry == std::end(kRankRules) || node.inputs.empty()) return kUnknown;
    switch (entry->rule) {
      case RankRule::OF_WEIGHTS: {
        const Tensor* weights = node.inputs.size() > 1 ? Constant(node.inputs[1]) : nullptr;
        return weights ? static_cast<int64_t>(weights->shape.size()) : kUnknown;
      }
      case RankRule::OF_SCALES: {
        const std::vector<float> scales = Scales(node);
        return scales.empty() ? kUnknown : static_cast<int64_t>(scales.size());
      }
      case RankRule::OF_FIRST:
        return RankOfValue(node.inputs[0]);
      case RankRule::OF_BROADCAST: {
        if (node.inputs.size() != 2) return kUnknown;
        const int64_t first = RankOfValue(node.inputs[0]);
        const int64_t second = RankOfValue(node.inputs[1]);
        return first == kUnknown || second == kUnknown ? kUnknown : std::max(first, second);
      }
    }
    return kUnknown;
  }

  std::vector<float> Scales(const GraphNode& resize) const {
    return ResamplingScales(resize, graph.opset, [this](int32_t value) { return Constant(value); });
  }

  // Whether the resampling enlarges each image axis by a whole factor, the batch and channels not
  // at all, and takes every input pixel into the output with the same total weight: then each
  // image's mean stays the mean of its source. That holds for the half-pixel positions, linear or
  // rounded to the nearest, and for nearest by floor from the corner; other positions weigh the
  // borders more or less than the middle.
  bool KeepsMeans(const GraphNode& resize) const {
    if (resize.opType != "Resize" && resize.opType != "Upsample") return false;
    if (resize.FindAttribute("axes") || resize.FindAttribute("antialias") ||
        resize.StringAttribute("keep_aspect_ratio_policy", "stretch") != "stretch") {
      return false;
    }
    const std::vector<float> scales = Scales(resize);
    if (scales.size() < 3 || scales[0] != 1.0f || scales[1] != 1.0f) return false;
    for (size_t axis = 2; axis < scales.size(); ++axis) {
      if (!(scales[axis] >= 1.0f) || scales[axis] != std::floor(scales[axis])) return false;
    }
    const bool cornered = resize.opType == "Upsample" || graph.opset < 11;
    const std::string_view mode = resize.StringAttribute("mode", "nearest");
    const std::string_view positions =
        cornered ? "asymmetric"
                 : resize.StringAttribute("coordinate_transformation_mode", "half_pixel");
    const std::string_view rounding =
        cornered ? "floor" : resize.StringAttribute("nearest_mode", "round_prefer_floor");
    const bool halfPixel = positions == "half_pixel" || positions == "pytorch_half_pixel";
    if (mode == "linear") return halfPixel;
    if (mode != "nearest") return false;
    const bool rounds = rounding == "round_prefer_floor" || rounding == "round_prefer_ceil";
    return (halfPixel && rounds) || (positions == "asymmetric" && rounding == "floor");
  }

  // Where the pooling at `at` reads a sum that the rule splits, adds the averages of its two
  // operands to `added`, each with the place after which it goes; the sum's node is emptied, to be
  // dropped, and the pooling becomes the sum of the two averages.
  void Split(size_t at, std::vector<std::pair<int64_t, GraphNode>>& added) {
    GraphNode& pool = graph.nodes[at];
    if (pool.opType != "GlobalAveragePool" || pool.inputs.size() != 1 || pool.outputs.size() != 1) {
      return;
    }
    const int32_t sum = pool.inputs[0];
    if (sum == kAbsent || readers[sum] != 1 || producer[sum] == kAbsent) return;
    GraphNode& add = graph.nodes[producer[sum]];
    if (add.opType != "Add" || add.inputs.size() != 2 || add.outputs.size() != 1) return;
    for (size_t operand = 0; operand < 2; ++operand) {
      const int32_t enlarged = add.inputs[operand];
      const int32_t other = add.inputs[1 - operand];
      if (enlarged == kAbsent || other == kAbsent || producer[enlarged] == kAbsent) continue;
      const GraphNode& resize = graph.nodes[producer[enlarged]];
      const int64_t imageRank = RankOfValue(enlarged);
      // An operand of lower rank would be averaged over other axes than the sum is.
      if (!KeepsMeans(resize) || resize.inputs.empty() || RankOfValue(other) != imageRank) {
        continue;
      }
      // A copy: adding values may move the names.
      const std::string name = graph.valueNames[sum];
      const int32_t otherMean = NewValue(name + " mean of the other operand");
      const int32_t sourceMean = NewValue(name + " mean of the enlarged operand's source");
      added.emplace_back(After(other), Average(add.name + " average", other, otherMean));
      added.emplace_back(After(resize.inputs[0]),
                         Average(add.name + " source average", resize.inputs[0], sourceMean));
      add = GraphNode{};
      pool.opType = "Add";
      pool.attributes.clear();
      pool.inputs = {otherMean, sourceMean};
      --readers[enlarged];
      return;
    }
  }

  static GraphNode Average(std::string name, int32_t input, int32_t output) {
    GraphNode average;
    average.name = std::move(name);
    average.opType = "GlobalAveragePool";
    average.inputs = {input};
    average.outputs = {output};
    return average;
  }

  // The place after which a reader of `value` may go first.
  int64_t After(int32_t value) const {
    return producer[value] == kAbsent ? kBeforeAll : producer[value];
  }

  int32_t NewValue(std::string name) {
    const auto value = static_cast<int32_t>(graph.valueNames.size());
    graph.valueNames.push_back(std::move(name));
    readers.push_back(1);
    producer.push_back(kAbsent);
    constantAt.push_back(kAbsent);
    rank.push_back(kUnknown);
    return value;
  }

  ImportedGraph& graph;
  // By value: the nodes and graph outputs that read it, the node that writes it, its index in the
  // graph's constants, and its rank where the graph alone tells it.
  std::vector<int32_t> readers;
  std::vector<int32_t> producer;
  std::vector<int32_t> constantAt;
  std::vector<int64_t> rank;
};

}  // namespace

void SplitAveragesOfSums(ImportedGraph& graph) { AverageSplits(graph).Apply(); }

}  // namespace ns_qim::runtime
