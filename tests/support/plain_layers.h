#pragma once

// The arithmetic of the plain evaluator, a function for each kind of layer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graph/layers.h"

namespace ns_qim::test {

// Throws std::runtime_error with the complaint unless the condition holds.
void Require(bool condition, const std::string& complaint);

size_t ElementCount(std::span<const int32_t> shape);

// Values in the order of the dimensions, last one fastest. Copies share their values, as the blobs
// on both sides of an in-place layer do.
struct PlainTensor {
  PlainTensor() = default;
  explicit PlainTensor(const Shape& shape);  // Zeros.

  float& operator[](size_t index) const { return values->at(index); }

  Shape shape;
  std::shared_ptr<std::vector<float>> values;
};

PlainTensor FromLayout(const std::vector<float>& values, const Shape& shape, TensorLayout layout);
std::vector<float> ToLayout(const PlainTensor& tensor, TensorLayout layout);

// Hands out a flat list of weights from front to back.
class WeightReader {
 public:
  explicit WeightReader(std::span<const float> weights) : rest(weights) {}

  std::span<const float> Take(const Shape& shape);
  bool AtEnd() const { return rest.empty(); }

 private:
  std::span<const float> rest;
};

// Without the fused sum and activation.
PlainTensor Convolve(const Conv2dLayer& layer, const PlainTensor& input, WeightReader& reader);
PlainTensor Deconvolve(const Deconv2dLayer& layer, const PlainTensor& input, WeightReader& reader);
PlainTensor FullyConnect(const FullyConnectedLayer& layer, const PlainTensor& input,
                         WeightReader& reader);
PlainTensor Pool(const PoolingLayer& layer, const PlainTensor& input);
PlainTensor Activate(const ActivationParams& params, const PlainTensor& input);
PlainTensor Softmax(const PlainTensor& input, uint32_t axis);
PlainTensor Sum(const std::vector<PlainTensor>& inputs);
PlainTensor Concatenate(const ConcatLayer& layer, const std::vector<PlainTensor>& inputs);
PlainTensor Reshape(const ReshapeLayer& layer, const PlainTensor& input);
PlainTensor View(const ViewLayer& layer, const PlainTensor& input);

struct LstmResult {
  PlainTensor output;
  PlainTensor state;
};
LstmResult LstmStep(const RNNLayer& layer, const PlainTensor& input, const PlainTensor& state,
                    WeightReader& reader);

}  // namespace ns_qim::test
