#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/layers.h"

namespace ns_qim {

// The layer graph of one network: filled once by a builder or a loader, then only read. Names need
// not be unique.
class NetDescriptor {
 public:
  virtual ~NetDescriptor() = default;

  // Each returns the layer's name, for the next layer to take as its input.
  std::string AddInput(std::unique_ptr<InputLayer> layer);
  std::string AddOutput(std::unique_ptr<OutputLayer> layer);
  std::string AddLayer(std::unique_ptr<Layer> layer);

  // "Layer#0", "Layer#1" and so on.
  std::string MakeLayerName();

  // Reaches every entry of `layers` with that name.
  void EnableBias(const std::string& name);
  // Asks only the first entry of `layers` with that name; false when there is none.
  bool FuseActivation(const std::string& name, ActivationType activation);

  std::vector<std::unique_ptr<InputLayer>> inputs;
  std::vector<std::unique_ptr<OutputLayer>> outputs;
  // In execution order, which is also the order of their parameters in the weights.
  std::vector<std::unique_ptr<Layer>> layers;
  uint32_t layerCounter = 0;
};

}  // namespace ns_qim
