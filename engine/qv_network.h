#pragma once

#include <memory>
#include <vector>

#include "graph/layers.h"
#include "network/hnx_network.h"
#include "store/model_info.h"

namespace ns_qim {

// One list per parameter tensor, in the order in which the tensors lie in the weights.
using ParameterStore = std::vector<std::vector<float>>;

// The base of a backend that executes a layer graph. The backend overrides the operations of the
// kinds it can build, and its load calls Build and then LoadWeights.
class QVNetwork : public HNXNetwork {
 protected:
  // The record's graph and weights must outlive the network. Only test doubles, which replace Init
  // and Run, go without codes.
  explicit QVNetwork(CpuModelInfo modelInfo, const StateCodes& codes = {});

  // Hands the graph's inputs, then its layers, then its outputs to the operations below.
  void Build();
  // Fills `params`: from plain floats if the weights hold exactly that many and are not F16, else
  // from halves through the layers' chunks. Throws an EngineRefusal when neither fits.
  void LoadWeights();

  virtual ErrorCode AddInput(const InputLayer* layer);
  virtual ErrorCode AddOutput(const OutputLayer* layer);

  // These fail by throwing, by default an EngineRefusal with kLayerRefused.
  virtual void AddActivation(const Layer* layer);
  virtual void AddCast(const Layer* layer);
  virtual void AddClip(const Layer* layer);
  virtual void AddConcat(const Layer* layer);
  virtual void AddConv2d(const Layer* layer);
  virtual void AddDeconv2d(const Layer* layer);
  virtual void AddFullyConnected(const Layer* layer);
  virtual void AddMemory(const Layer* layer);
  virtual void AddMul(const Layer* layer);
  virtual void AddPadding(const Layer* layer);
  virtual void AddDepthToSpace(const Layer* layer);
  virtual void AddPooling(const Layer* layer);
  virtual void AddReorder(const Layer* layer);
  virtual void AddResample(const Layer* layer);
  virtual void AddReshape(const Layer* layer);
  virtual void AddRNN(const Layer* layer);
  virtual void AddSoftmax(const Layer* layer);
  virtual void AddReserved21(const Layer* layer);
  virtual void AddSum(const Layer* layer);
  virtual void AddView(const Layer* layer);

  // The backend appends zero-filled tensors during Build; LoadWeights overwrites them in place.
  ParameterStore params;
  CpuModelInfo modelInfo;
  // Layers that the backend makes for itself while building.
  std::vector<std::unique_ptr<Layer>> backendLayers;

 private:
  void AddLayer(const Layer* layer);
};

}  // namespace ns_qim
