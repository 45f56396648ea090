/*
 * Computes a network layer by layer in the plainest way, as a reference for the engine's results.
 * Run turns the inputs into blobs, lets each layer read blobs by name and store its own, and
 * converts the outputs back to their layouts. Weights form one unnamed sequence, so layers must
 * consume them in graph order. Memories outlive a run and carry state to the next, while blobs are
 * rebuilt.
 */
#include "tests/support/plain_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ns_qim::test {
namespace {

template <typename Kind>
const Kind& As(const Layer& layer) {
  // A layer whose type field does not fit its class throws here, and Run adds the layer's name to
  // the error.
  return dynamic_cast<const Kind&>(layer);
}

// Writes through the pointer to the values, so tensors that share them see the change. That is how
// a memory keeps a new state.
void Overwrite(const PlainTensor& target, const PlainTensor& source) {
  Require(target.shape == source.shape, "a blob is overwritten with one of another shape");
  *target.values = *source.values;
}

}  // namespace

PlainEvaluator::PlainEvaluator(const NetDescriptor& graph, std::vector<float> weights)
    : graph(graph), weights(std::move(weights)) {}

NamedValues PlainEvaluator::Run(const NamedValues& inputs) {
  blobs.clear();
  for (const auto& input : graph.inputs) {
    Require(inputs.contains(input->name), "no values for the input " + input->name);
    blobs[input->name] = FromLayout(inputs.at(input->name), input->outShape, input->layout);
  }

  WeightReader reader(weights);
  for (const auto& layer : graph.layers) {
    try {
      // A reorder changes an existing blob and leaves none under its own name.
      if (layer->type == LAYER_Reorder) {
        Overwrite(Find(As<ReorderLayer>(*layer).destination), InputOf(*layer));
      } else {
        blobs[layer->name] = Compute(*layer, reader);
      }
    } catch (const std::exception& error) {
      throw std::runtime_error(layer->name + ": " + error.what());
    }
  }
  // Leftover weights mean that some layer took too few, which would also have shifted the weights
  // of those after it.
  Require(reader.AtEnd(), "weights are left over");

  NamedValues outputs;
  for (const auto& output : graph.outputs) {
    const PlainTensor& blob = Find(output->input);
    Require(blob.shape == output->outShape, "wrong shape for the output " + output->name);
    outputs[output->name] = ToLayout(blob, output->layout);
  }
  return outputs;
}

const PlainTensor& PlainEvaluator::Find(const std::string& name) const {
  Require(blobs.contains(name), "no blob " + name);
  return blobs.at(name);
}

const PlainTensor& PlainEvaluator::InputOf(const Layer& layer) const {
  const PlainTensor& input = Find(layer.input);
  // An empty inShape states nothing and is not checked.
  Require(layer.inShape.empty() || layer.inShape == input.shape, "inShape is not the input's");
  return input;
}

std::vector<PlainTensor> PlainEvaluator::InputsOf(const Layer& layer) const {
  std::vector<PlainTensor> inputs;
  inputs.reserve(layer.inputs.size());
  for (const std::string& name : layer.inputs) inputs.push_back(Find(name));
  return inputs;
}

PlainTensor PlainEvaluator::Compute(const Layer& layer, WeightReader& reader) {
  switch (layer.type) {
    case LAYER_Activation:
      return Activate(As<ActivationLayer>(layer), InputOf(layer));
    case LAYER_Clip:  // The engine runs no clip but the one from 0 to 6.
      Require(std::abs(As<ClipLayer>(layer).min) < 1e-4F &&
                  std::abs(As<ClipLayer>(layer).max - 6) < 1e-4F,
              "the clip is not ReLU6");
      return Activate({.activationType = ACTIVATION_ReLU6, .inPlace = true}, InputOf(layer));
    case LAYER_Concat:
      return Concatenate(As<ConcatLayer>(layer), InputsOf(layer));
    case LAYER_Conv2d: {
      const auto& conv = As<Conv2dLayer>(layer);
      PlainTensor result = Convolve(conv, InputOf(layer), reader);
      // The sum comes before the activation, which applies to the total.
      if (conv.fusedSum) result = Sum({result, Find(conv.sumInput)});
      if (!conv.fusedActivation || conv.activationType == ACTIVATION_None) return result;
      return Activate({.activationType = conv.activationType}, result);
    }
    case LAYER_Deconv2d:
      return Deconvolve(As<Deconv2dLayer>(layer), InputOf(layer), reader);
    case LAYER_FullyConnected:
      return FullyConnect(As<FullyConnectedLayer>(layer), InputOf(layer), reader);
    case LAYER_Memory:
      // Keyed by the layer's address: the first run creates the memory from outShape, and later
      // runs get the same one with what was written since.
      return memories.try_emplace(&layer, layer.outShape).first->second;
    case LAYER_Pooling:
      return Pool(As<PoolingLayer>(layer), InputOf(layer));
    case LAYER_Reshape:
      return Reshape(As<ReshapeLayer>(layer), InputOf(layer));
    case LAYER_RNN: {
      const auto& rnn = As<RNNLayer>(layer);
      const LstmResult step = LstmStep(rnn, InputOf(layer), Find(rnn.stateIn), reader);
      // Written only after the step has read stateIn, which may be the same memory. The target
      // must already exist as a blob.
      Overwrite(Find(rnn.stateOut), step.state);
      return step.output;
    }
    case LAYER_Softmax:
      return Softmax(InputOf(layer), As<SoftmaxLayer>(layer).axis);
    case LAYER_Sum:
      return Sum(InputsOf(layer));
    case LAYER_View:
      return View(As<ViewLayer>(layer), InputOf(layer));
    default:
      throw std::runtime_error("the engine does not run this kind of layer");
  }
}

NamedValues Evaluate(const NetDescriptor& graph, const std::vector<float>& weights,
                     const NamedValues& inputs) {
  // A new evaluator each time, so memories start afresh. Tests of state across runs need to keep
  // one PlainEvaluator.
  return PlainEvaluator(graph, weights).Run(inputs);
}

double RelativeError(std::span<const float> actual, std::span<const float> expected) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Infinity fails any finite tolerance, so comparing nothing cannot pass.
  if (expected.empty() || actual.size() != expected.size()) return kInfinity;
  double difference = 0;
  double magnitude = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Needed because std::max would pass over a NaN and hide it.
    if (!std::isfinite(actual[i]) || !std::isfinite(expected[i])) return kInfinity;
    difference = std::max(difference, std::abs(double{actual[i]} - expected[i]));
    magnitude = std::max(magnitude, std::abs(double{expected[i]}));
  }
  // Avoids 0 / 0 when both are all zeros. If only the expected values are zeros, the division
  // gives infinity.
  return difference == 0 ? 0 : difference / magnitude;
}

}  // namespace ns_qim::test
