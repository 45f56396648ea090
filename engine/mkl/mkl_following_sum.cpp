/*
 * Looks ahead in the graph to decide whether a layer's result can go straight into a sum or a
 * concatenation. NextOf and FirstReader find the candidate, and ReadOnlyThrough confirms that the
 * intermediate result is not needed elsewhere. The answers are conservative: in doubt the layer
 * keeps its own result. They rest on the order of the layers, since a name may be reused and then
 * stands for a newer blob.
 */
#include "engine/mkl/mkl_following_sum.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace ns_qim {
namespace {

// Every field through which a layer names a blob that it reads or writes.
bool Mentions(const Layer& layer, const std::string& name) {
  if (layer.input == name || std::ranges::find(layer.inputs, name) != layer.inputs.end()) {
    return true;
  }
  // These types name blobs outside `input` and `inputs`. An RNN's written state counts too, so a
  // name that is overwritten there is treated as still in use.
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

using LayerIterator = std::vector<std::unique_ptr<Layer>>::const_iterator;

// Whether nothing after `next` reads `name`, unless `next` takes the name over.
bool ReadOnlyThrough(const NetDescriptor& graph, LayerIterator next, const std::string& name) {
  // From here on the name means `next`'s own result. `next` must not be the end, as it is
  // dereferenced.
  if ((*next)->name == name) return true;
  const auto mentions = [&](const auto& each) { return Mentions(*each, name); };
  return std::none_of(next + 1, graph.layers.end(), mentions) &&
         std::ranges::none_of(graph.outputs, mentions);
}

// Compares addresses, as names can repeat, and returns the end for a last or unknown layer.
LayerIterator NextOf(const NetDescriptor& graph, const Layer& layer) {
  const auto& layers = graph.layers;
  const auto at =
      std::ranges::find_if(layers, [&](const auto& each) { return each.get() == &layer; });
  return at == layers.end() ? at : at + 1;
}

// The first layer after `layer` that reads `layer`'s result or takes its name, or the end.
LayerIterator FirstReader(const NetDescriptor& graph, const Layer& layer) {
  return std::find_if(NextOf(graph, layer), graph.layers.end(), [&](const auto& each) {
    return each->name == layer.name || Mentions(*each, layer.name);
  });
}

}  // namespace

std::optional<ConcatPlace> PlaceInConcat(const NetDescriptor& graph, MKLContext& context,
                                         const Layer& layer, const Dims& dims) {
  constexpr int64_t kBlock = 8;
  const auto at = FirstReader(graph, layer);
  if (dims.size() != 4 || dims[0] != 1 || dims[1] % kBlock != 0 || at == graph.layers.end() ||
      (*at)->type != LAYER_Concat) {
    return std::nullopt;
  }
  const auto& concat = static_cast<const ConcatLayer&>(**at);
  const auto& parts = concat.inputs;
  if (concat.axis != 1 || concat.inShapes.size() != parts.size() ||
      std::ranges::count(parts, layer.name) != 1 || !ReadOnlyThrough(graph, at, layer.name)) {
    return std::nullopt;
  }
  Dims joined = dims;
  joined[1] = 0;
  int64_t channel = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Shape& shape = concat.inShapes[i];
    // Every part is copied into a part of the blocked result, which must take whole blocks too.
    if (shape.size() != 4 || shape[0] != 1 || shape[1] % kBlock != 0 || shape[2] != dims[2] ||
        shape[3] != dims[3]) {
      return std::nullopt;
    }
    // Taken before this part is added, so it counts the channels ahead: for parts of 16, 24 and 8,
    // the third starts at channel 40.
    if (parts[i] == layer.name) channel = joined[1];
    joined[1] += shape[1];
  }
  // The first part to ask creates the whole blob; later parts of the same concatenation find it
  // and get their own section.
  const auto [placed, made] = context.concatResults.try_emplace(&concat);
  if (made) placed->second = context.CreateBlob(FloatDesc(joined, Format::nChw8c));
  const MKLBlob& whole = placed->second;
  // With one image, a block of 8 channels is 8 * height * width floats on end, so channel 40 of a
  // 10x10 image starts at float 4000.
  return ConcatPlace{.part = whole.Part(dims, {0, channel, 0, 0}),
                     .start = channel * dims[2] * dims[3]};
}

const Layer* FollowingSum(const NetDescriptor& graph, const Layer& layer, std::string& addend) {
  const auto at = NextOf(graph, layer);
  if (at == graph.layers.end()) return nullptr;
  const Layer& sum = **at;
  if (sum.type != LAYER_Sum || sum.inputs.size() != 2) return nullptr;
  const std::string& name = layer.name;
  const bool first = sum.inputs[0] == name;
  const std::string& other = sum.inputs[first ? 1 : 0];
  // Refuses x + x, and a sum that does not read this layer.
  if ((!first && sum.inputs[1] != name) || other == name) return nullptr;
  // Where the sum takes the name, later layers read the sum under it.
  if (!ReadOnlyThrough(graph, at, name)) return nullptr;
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
  const auto at = NextOf(graph, layer);
  // Several names can share one buffer, so each name of the addend's buffer is checked; a later
  // reader under another name keeps it from being free.
  const bool free =
      !addend.buffer->persistent && std::ranges::all_of(context.blobs, [&](const auto& entry) {
        return entry.second.buffer != addend.buffer || ReadOnlyThrough(graph, at, entry.first);
      });
  return {.name = sum->name, .addend = addend, .sum = sum, .addendFree = free};
}

}  // namespace ns_qim
