#include "graph/loaders/in_place.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

namespace ns_qim {
namespace {

using PositionByName = std::map<std::string_view, size_t>;

// Where in `layers` each blob is read last. Graph outputs read after every layer.
PositionByName FindLastReads(const NetDescriptor& graph) {
  PositionByName lastRead;
  for (size_t i = 0; i < graph.layers.size(); ++i) {
    const Layer& layer = *graph.layers[i];
    if (layer.inputs.empty()) lastRead[layer.input] = i;
    for (const std::string& input : layer.inputs) lastRead[input] = i;
  }
  for (const auto& output : graph.outputs) lastRead[output->input] = graph.layers.size();
  return lastRead;
}

// Null for the kinds that never overwrite their input.
bool* InPlaceFlag(Layer& layer) {
  if (layer.type == LAYER_Activation) return &static_cast<ActivationLayer&>(layer).inPlace;
  if (layer.type == LAYER_Clip) return &static_cast<ClipLayer&>(layer).inPlace;
  return nullptr;
}

}  // namespace

void ProtectSharedBuffers(NetDescriptor& graph) {
  PositionByName lastRead = FindLastReads(graph);
  PositionByName bufferOf;
  std::vector<size_t> neededUntil;  // Per buffer: the last read of any blob that lies in it.
  const auto newBuffer = [&](std::string_view blob) {
    bufferOf[blob] = neededUntil.size();
    neededUntil.push_back(lastRead[blob]);
  };

  for (const auto& input : graph.inputs) newBuffer(input->name);
  for (size_t i = 0; i < graph.layers.size(); ++i) {
    Layer& layer = *graph.layers[i];
    const auto source = bufferOf.find(layer.input);
    if (source == bufferOf.end()) {
      newBuffer(layer.name);
      continue;
    }
    const size_t buffer = source->second;
    bool* inPlace = InPlaceFlag(layer);
    if (inPlace && neededUntil[buffer] > i) *inPlace = false;

    if (layer.type == LAYER_Reshape || (inPlace && *inPlace)) {
      bufferOf[layer.name] = buffer;
      neededUntil[buffer] = std::max(neededUntil[buffer], lastRead[layer.name]);
    } else {
      newBuffer(layer.name);
    }
  }
}

}  // namespace ns_qim
