/*
 * Appends layers to the graph's three lists and passes later changes on to layers found by name.
 * Each Add method reads the name from the stored layer, because its own pointer is null after the
 * move.
 */
#include "graph/net_descriptor.h"

#include <utility>

namespace ns_qim {

std::string NetDescriptor::AddInput(std::unique_ptr<InputLayer> layer) {
  return inputs.emplace_back(std::move(layer))->name;
}

std::string NetDescriptor::AddOutput(std::unique_ptr<OutputLayer> layer) {
  return outputs.emplace_back(std::move(layer))->name;
}

std::string NetDescriptor::AddLayer(std::unique_ptr<Layer> layer) {
  return layers.emplace_back(std::move(layer))->name;
}

// The counter advances on every call, whether or not a layer takes the name.
std::string NetDescriptor::MakeLayerName() { return "Layer#" + std::to_string(layerCounter++); }

void NetDescriptor::EnableBias(const std::string& name) {
  for (const auto& layer : layers) {
    if (layer->name == name) layer->EnableBias();
  }
}

bool NetDescriptor::FuseActivation(const std::string& name, ActivationType activation) {
  for (const auto& layer : layers) {
    if (layer->name == name) return layer->FuseActivation(activation);
  }
  return false;
}

}  // namespace ns_qim
