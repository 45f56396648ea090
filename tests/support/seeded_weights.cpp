/*
 * Generates repeatable weights and inputs for a graph from a seed. ParametersOf lists a layer's
 * blocks of values in the order in which the plain layers take them, PowerGain looks at what
 * follows the layer, and SeededWeights combines both into a range for each block, so that signals
 * keep a moderate size through deep graphs. One generator runs through all layers, so changing one
 * layer's parameter count also changes the values of those after it.
 */
#include "tests/support/seeded_weights.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace ns_qim::test {
namespace {

struct Parameter {
  size_t count;
  double fanIn;  // How many of its values meet in one result; 0 for a bias.
};

std::vector<Parameter> WeightsAndBias(int32_t outputs, const Shape& filter, bool hasBias) {
  const size_t fanIn = ElementCount(filter);
  const size_t count = ElementCount(Shape{outputs});
  // For 16 outputs and a filter {8, 3, 3}, the fan-in is 72 and the block has 16 * 72 = 1152
  // weights, followed by 16 biases.
  std::vector<Parameter> parameters{{count * fanIn, static_cast<double>(fanIn)}};
  if (hasBias) parameters.push_back({count, 0});
  return parameters;
}

std::vector<Parameter> ParametersOf(const Layer& layer) {
  if (const auto* conv = dynamic_cast<const Conv2dLayer*>(&layer)) {
    const int32_t inputs = layer.inShape.at(1) / std::max(static_cast<int32_t>(conv->groups), 1);
    return WeightsAndBias(layer.outShape.at(1), {inputs, conv->kernel.at(0), conv->kernel.at(1)},
                          conv->hasBias);
  }
  if (const auto* deconv = dynamic_cast<const Deconv2dLayer*>(&layer)) {
    const int32_t inputs = layer.inShape.at(1);
    const int32_t outputs = layer.outShape.at(1);
    // This is the same test as in Deconvolve, and the two must agree or the weights would not be
    // used up exactly.
    const bool depthwise = inputs == outputs && inputs == static_cast<int32_t>(deconv->groups);
    auto parameters = WeightsAndBias(
        outputs, {depthwise ? 1 : inputs, deconv->kernel.at(0), deconv->kernel.at(1)},
        deconv->hasBias);
    // The taps of a deconvolution spread over stride times as many cells per axis. A 4x4 kernel
    // with stride 2x2 brings about 16 / 4 = 4 values per input plane to each output. The count of
    // weights is unaffected.
    parameters[0].fanIn /= static_cast<double>(ElementCount(deconv->strides));
    return parameters;
  }
  if (const auto* dense = dynamic_cast<const FullyConnectedLayer*>(&layer)) {
    // Each output reads everything but the batch dimension, which is therefore set to 1.
    Shape filter = layer.inShape;
    filter.at(0) = 1;
    return WeightsAndBias(layer.outShape.at(1), filter, dense->hasBias);
  }
  if (const auto* rnn = dynamic_cast<const RNNLayer*>(&layer)) {
    const size_t gates = size_t{4} * rnn->layers * rnn->hiddenSize;
    // Input weights, state weights and bias follow the order of the Take calls in LstmStep, each
    // covering all layers and four gates.
    return {{gates * rnn->inputSize, static_cast<double>(rnn->inputSize)},
            {gates * rnn->hiddenSize, static_cast<double>(rnn->hiddenSize)},
            {gates, 0}};
  }
  return {};
}

bool Rectifies(ActivationType type) { return type == ACTIVATION_ReLU || type == ACTIVATION_ReLU6; }

bool IsRectifier(const Layer& layer) {
  const auto* activation = dynamic_cast<const ActivationLayer*>(&layer);
  return layer.type == LAYER_Clip || (activation && Rectifies(activation->activationType));
}

// The factor by which a layer's weights should multiply the signal's power.
double PowerGain(const NetDescriptor& graph, const Layer& layer) {
  constexpr double kIntoSum = 0.25;     // Or a chain of residual blocks would grow without end.
  constexpr double kIntoRectifier = 2;  // Which discards half.
  constexpr double kIntoGates = 2;      // Which are about half shut.

  if (layer.type == LAYER_RNN) return kIntoGates;
  if (const auto* conv = dynamic_cast<const Conv2dLayer*>(&layer)) {
    // The fused sum is tested first, so it decides when a convolution also has a fused activation.
    if (conv->fusedSum) return kIntoSum;
    if (conv->fusedActivation && Rectifies(conv->activationType)) return kIntoRectifier;
  }
  // The first reader in graph order that is a sum or a rectifier settles the gain, even if others
  // follow.
  for (const auto& reader : graph.layers) {
    if (reader->type == LAYER_Sum && std::ranges::count(reader->inputs, layer.name) > 0) {
      return kIntoSum;
    }
    if (reader->input == layer.name && IsRectifier(*reader)) return kIntoRectifier;
  }
  return 1;
}

// The standard fixes the generator's sequence, but not what its distributions make of it.
void AppendUniform(std::vector<float>& values, size_t count, double limit, std::mt19937& random) {
  for (size_t i = 0; i < count; ++i) {
    // The 32-bit number is scaled to between 0 and 2 and then shifted: 0 gives -limit, 2^31 gives
    // 0 and 3 * 2^30 gives half the limit.
    values.push_back(static_cast<float>(limit * (static_cast<double>(random()) * 0x1p-31 - 1)));
  }
}

}  // namespace

size_t ParameterCount(const Layer& layer) {
  size_t count = 0;
  for (const Parameter& parameter : ParametersOf(layer)) count += parameter.count;
  return count;
}

size_t ParameterCount(const NetDescriptor& graph) {
  size_t count = 0;
  for (const auto& layer : graph.layers) count += ParameterCount(*layer);
  return count;
}

std::vector<float> SeededWeights(const NetDescriptor& graph, uint32_t seed) {
  constexpr double kBiasLimit = 0.1;
  std::mt19937 random(seed);
  std::vector<float> weights;
  for (const auto& layer : graph.layers) {
    // With a fan-in of 72 and a rectifier behind, the limit is sqrt(3 * 2 / 72), about 0.29. The
    // variance is then 1 / 36, and 72 such terms give the wanted gain of 2.
    for (const auto& [count, fanIn] : ParametersOf(*layer)) {
      // Values uniform within a limit have a third of its square as their variance.
      const double limit =
          fanIn == 0 ? kBiasLimit : std::sqrt(3 * PowerGain(graph, *layer) / fanIn);
      AppendUniform(weights, count, limit, random);
    }
  }
  return weights;
}

std::vector<float> SeededValues(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> values;
  AppendUniform(values, count, 1, random);
  return values;
}

NamedValues SeededInputs(const NetDescriptor& graph, uint32_t seed) {
  // All inputs draw from one generator in graph order, so inputs of the same shape still get
  // different values.
  std::mt19937 random(seed);
  NamedValues inputs;
  for (const auto& input : graph.inputs) {
    AppendUniform(inputs[input->name], ElementCount(input->outShape), 1, random);
  }
  return inputs;
}

}  // namespace ns_qim::test
