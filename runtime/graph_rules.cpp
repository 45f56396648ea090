#include "runtime/graph_rules.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "runtime/activation_joins.h"
#include "runtime/attention_joins.h"
#include "runtime/average_folds.h"
#include "runtime/channel_shuffles.h"
#include "runtime/convolution_folds.h"
#include "runtime/gelu_joins.h"
#include "runtime/normalization_joins.h"

namespace ns_qim::runtime {
namespace {

// Whether an INTS attribute is absent or holds only `value`.
bool AllOrAbsent(const GraphNode& node, std::string_view name, int64_t value) {
  const Attribute* attribute = node.FindAttribute(name);
  if (!attribute) return true;
  return attribute->kind == Attribute::Kind::INTS &&
         std::ranges::all_of(attribute->ints, [&](int64_t entry) { return entry == value; });
}

// Takes out the nodes whose results reach no output of the graph, before anything looks at them:
// a branch that an exporter or an editor left behind neither runs nor, with an operator that the
// runtime lacks, refuses the model. The nodes lie in their producers' order, so one walk from the
// last finds every value that an output needs (the program drops the steps of what preparation
// makes unneeded later, by the same walk); a subgraph's reads of this scope are operands of its
// node.
void DropDeadNodes(ImportedGraph& graph) {
  const std::vector<bool> kept = NeededForOutputs(
      graph.nodes, graph.outputs, graph.valueNames.size(), [](int32_t value) { return value; });
  size_t next = 0;
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    if (!kept[i]) continue;
    if (next != i) graph.nodes[next] = std::move(graph.nodes[i]);
    ++next;
  }
  graph.nodes.erase(graph.nodes.begin() + static_cast<std::ptrdiff_t>(next), graph.nodes.end());
}

class Rules {
 public:
  explicit Rules(ImportedGraph& graph) : graph(graph), readers(graph.valueNames.size()) {
    for (const auto& [value, tensor] : graph.constants) constants[value] = &tensor;
    convolutionOf.assign(graph.valueNames.size(), kAbsent);
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      const GraphNode& node = graph.nodes[i];
      for (const int32_t input : node.inputs) {
        if (input != kAbsent) ++readers[input];
      }
      if (node.opType == "Conv" && !node.inputs.empty() && node.inputs[0] != kAbsent) {
        convolutionOf[node.inputs[0]] = static_cast<int32_t>(i);
      }
    }
    for (const int32_t output : graph.outputs) ++readers[output];
  }

  // The rule needs a resampling's only reader, which the index finds without a search. Moving a
  // convolution before its resampling swaps the two nodes' places but changes no entry that a
  // later node looks up: the resampling that takes the convolution's place writes what the
  // convolution wrote, whose readers stay where they were.
  void Apply() {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      const GraphNode& resize = graph.nodes[i];
      if (resize.outputs.size() != 1 || resize.outputs[0] == kAbsent ||
          static_cast<size_t>(resize.outputs[0]) >= convolutionOf.size()) {
        continue;
      }
      const int32_t j = convolutionOf[resize.outputs[0]];
      if (j == kAbsent || static_cast<size_t>(j) <= i) continue;
      if (ConvolutionReads(graph.nodes[j], resize)) MoveConvolutionBefore(i, j);
    }
  }

 private:
  const Tensor* ConstantOf(int32_t value) const {
    const auto found = constants.find(value);
    return found == constants.end() ? nullptr : found->second;
  }

  // A 1 x 1 convolution with constant weights maps each pixel's channels alone, so it gives the
  // same whether it runs before or after a resampling whose output pixels are weighted means of
  // input pixels: nearest and linear modes, whose weights sum to 1, save for tf_crop_and_resize,
  // which puts a constant where it leaves the region. Before an enlargement it has fewer pixels
  // to run over; the resampling then has the convolution's output channels to interpolate, so
  // the rule applies where that costs less in all.
  bool ConvolutionReads(const GraphNode& conv, const GraphNode& resize) const {
    if (resize.opType != "Resize" && resize.opType != "Upsample") return false;
    if (conv.opType != "Conv" || conv.inputs.empty() || conv.inputs[0] != resize.outputs[0] ||
        resize.outputs.size() != 1 || readers[resize.outputs[0]] != 1) {
      return false;
    }
    const std::string_view mode = resize.StringAttribute("mode", "nearest");
    if ((mode != "nearest" && mode != "linear") ||
        resize.StringAttribute("coordinate_transformation_mode", "") == "tf_crop_and_resize") {
      return false;
    }
    const Tensor* weights = conv.inputs.size() > 1 ? ConstantOf(conv.inputs[1]) : nullptr;
    const bool constantBias =
        conv.inputs.size() < 3 || conv.inputs[2] == kAbsent || ConstantOf(conv.inputs[2]);
    if (!weights || !constantBias || weights->type != DataType::FLOAT ||
        weights->shape.size() < 3 ||
        !std::all_of(weights->shape.begin() + 2, weights->shape.end(),
                     [](int64_t extent) { return extent == 1; }) ||
        !AllOrAbsent(conv, "strides", 1) || !AllOrAbsent(conv, "pads", 0) ||
        !AllOrAbsent(conv, "kernel_shape", 1)) {
      return false;
    }
    const Attribute* group = conv.FindAttribute("group");
    if (group && (group->kind != Attribute::Kind::INT || group->i != 1)) return false;
    const std::string_view padding = conv.StringAttribute("auto_pad", "NOTSET");
    if (padding != "NOTSET" && padding != "VALID") return false;
    return Saves(Scales(resize), weights->shape[1], weights->shape[0]);
  }

  std::vector<float> Scales(const GraphNode& resize) const {
    return ResamplingScales(resize, graph.opset,
                            [this](int32_t value) { return ConstantOf(value); });
  }

  // Before: in x out channels over the enlarged pixels, then `in` channels resampled. After: over
  // the pixels as they are, then `out` channels resampled.
  static bool Saves(const std::vector<float>& scales, int64_t inChannels, int64_t outChannels) {
    const auto in = static_cast<double>(inChannels);
    const auto out = static_cast<double>(outChannels);
    if (scales.size() < 3 || scales[0] != 1.0f || scales[1] != 1.0f) return false;
    double area = 1;
    for (size_t axis = 2; axis < scales.size(); ++axis) {
      if (scales[axis] < 1.0f) return false;
      area *= scales[axis];
    }
    const double before = in * out * area + in * area;
    const double after = in * out + out * area;
    return after < before;
  }

  // The convolution takes the resampling's place and input; the resampling reads the
  // convolution's result and writes what the convolution wrote.
  void MoveConvolutionBefore(size_t resizeAt, size_t convAt) {
    GraphNode resize = graph.nodes[resizeAt];
    GraphNode conv = graph.nodes[convAt];
    const int32_t between = static_cast<int32_t>(graph.valueNames.size());
    graph.valueNames.push_back(graph.valueNames[conv.outputs[0]] + " before resampling");
    readers.push_back(1);
    conv.inputs[0] = resize.inputs[0];
    resize.inputs[0] = between;
    resize.outputs[0] = conv.outputs[0];
    conv.outputs[0] = between;
    graph.nodes[resizeAt] = std::move(conv);
    graph.nodes[convAt] = std::move(resize);
  }

  ImportedGraph& graph;
  std::vector<int32_t> readers;
  // By value: a convolution that reads it as its first operand, or kAbsent.
  std::vector<int32_t> convolutionOf;
  std::map<int32_t, const Tensor*> constants;
};

}  // namespace

void ApplyGraphRules(ImportedGraph& graph) {
  DropDeadNodes(graph);
  JoinLayerNormalization(graph);
  JoinSelfGating(graph);
  JoinGelu(graph);
  JoinHeadAttention(graph);
  JoinChannelShuffles(graph);
  FoldIntoConvolutions(graph);
  Rules(graph).Apply();
  // After the convolutions have moved before their enlargements, which sums then read directly.
  SplitAveragesOfSums(graph);
}

std::vector<float> ResamplingScales(const GraphNode& resize, int opset,
                                    const std::function<const Tensor*(int32_t value)>& constant) {
  if (resize.opType == "Upsample" && resize.inputs.size() < 2) {
    const Attribute* scales = resize.FindAttribute("scales");
    if (!scales || scales->kind != Attribute::Kind::FLOATS) return {};
    return scales->floats;
  }
  const size_t input = resize.opType == "Upsample" || opset < 11 ? 1 : 2;
  const Tensor* scales = input < resize.inputs.size() ? constant(resize.inputs[input]) : nullptr;
  if (!scales || scales->type != DataType::FLOAT) return {};
  return {scales->Data<float>(), scales->Data<float>() + scales->Count()};
}

}  // namespace ns_qim::runtime
