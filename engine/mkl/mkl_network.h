#pragma once

#include <memory>
#include <set>

#include "engine/qv_network.h"

namespace ns_qim {

class MKLContext;

// Executes a layer graph through oneDNN, on the calling thread alone. The graph is not trusted:
// whatever it holds, the worst outcome is a result code from Init.
class MKLNetwork final : public QVNetwork {
 public:
  explicit MKLNetwork(CpuModelInfo modelInfo);
  ~MKLNetwork() override;

 private:
  bool HasSession() const override { return context != nullptr; }
  // Only the library's errors leave a text, in errorText.
  ErrorCode Load() override;
  // A refused input leaves the network READY; an exception fails it for good.
  RunResult Execute(const TensorMap& callerInputs) override;
  void LoadGraph();

  ErrorCode AddInput(const InputLayer* layer) override;
  ErrorCode AddOutput(const OutputLayer* layer) override;

  // mkl_activation.cpp
  void AddActivation(const Layer* layer) override;
  void AddClip(const Layer* layer) override;
  void AddSoftmax(const Layer* layer) override;
  // mkl_combining.cpp
  void AddConcat(const Layer* layer) override;
  void AddSum(const Layer* layer) override;
  // mkl_convolution.cpp
  void AddConv2d(const Layer* layer) override;
  void AddDeconv2d(const Layer* layer) override;
  // mkl_fully_connected.cpp
  void AddFullyConnected(const Layer* layer) override;
  // mkl_pooling.cpp
  void AddPooling(const Layer* layer) override;
  // mkl_rnn.cpp
  void AddMemory(const Layer* layer) override;
  void AddRNN(const Layer* layer) override;
  // mkl_shaping.cpp
  void AddReorder(const Layer* layer) override;
  void AddReshape(const Layer* layer) override;
  void AddView(const Layer* layer) override;

  const std::unique_ptr<MKLContext> context;
  // Layers that an earlier one of the graph computes along with its own.
  std::set<const Layer*> joined;
};

}  // namespace ns_qim
