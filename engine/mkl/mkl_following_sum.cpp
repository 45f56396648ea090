#include "engine/mkl/mkl_following_sum.h"

#include <algorithm>

namespace ns_qim {
namespace {

// Every field through which a layer names a blob that it reads or writes.
bool Mentions(const Layer& layer, const std::string& name) {
  if (layer.input == name || std::ranges::find(layer.inputs, name) != layer.inputs.end()) {
    return true;
  }
  switch (layer.type) {
    case LAYER_Conv2d:
      return static_cast<const Conv2dLayer&>(layer).sumInput == name;
    case LAYER_Reorder:
      return static_cast<const ReorderLayer&>(layer).destination == name;
    case LAYER_RNN: {
      const auto& rnn = static_cast<const RNNLayer&>(layer);
      return rnn.stateIn == name || rnn.stateOut == name;
    }
    default:
      return false;
  }
}

}  // namespace

const Layer* FollowingSum(const NetDescriptor& graph, const Layer& layer, std::string& addend) {
  const auto& layers = graph.layers;
  auto at = std::ranges::find_if(layers, [&](const auto& each) { return each.get() == &layer; });
  if (at == layers.end() || ++at == layers.end()) return nullptr;
  const Layer& sum = **at;
  if (sum.type != LAYER_Sum || sum.inputs.size() != 2) return nullptr;
  const std::string& name = layer.name;
  const bool first = sum.inputs[0] == name;
  const std::string& other = sum.inputs[first ? 1 : 0];
  if ((!first && sum.inputs[1] != name) || other == name) return nullptr;
  // Where the sum takes the name, later layers read the sum under it.
  if (sum.name != name) {
    const auto mentions = [&](const auto& each) { return Mentions(*each, name); };
    if (std::any_of(at + 1, layers.end(), mentions) ||
        std::ranges::any_of(graph.outputs, mentions)) {
      return nullptr;
    }
  }
  addend = other;
  return &sum;
}

SummedResult ResultWithSum(const NetDescriptor& graph, const MKLContext& context,
                           const Layer& layer, const Dims& dims) {
  std::string addendName;
  const Layer* sum = FollowingSum(graph, layer, addendName);
  if (!sum) return {.name = layer.name};
  const MKLBlob addend = context.Find(addendName);
  if (addend.desc.dims() != dims) return {.name = layer.name};
  return {.name = sum->name, .addend = addend, .sum = sum};
}

}  // namespace ns_qim
