/*
 * Constructors for the graph's layer kinds, plus the two changes a convolution accepts after it
 * has been built. Each constructor passes its type tag and the common fields to Layer and keeps
 * the rest in its own members or in a parameter struct it inherits from. The tag must match the
 * class, because backends cast by it. Arguments are stored unchecked, and a field the constructor
 * does not receive stays empty, so readers of a layer must know which fields its kind fills.
 */
#include "graph/layers.h"

#include <utility>

namespace ns_qim {

// An input layer has no source, so `input` and `inShape` stay empty and the shape is found in
// `outShape`.
InputLayer::InputLayer(std::string name, Shape outShape, bool isUint8, TensorLayout layout)
    : Layer(LAYER_Input, std::move(name), {}, {}, std::move(outShape)),
      isUint8(isUint8),
      layout(layout) {}

OutputLayer::OutputLayer(std::string name, std::string input, Shape outShape, bool isUint8,
                         TensorLayout layout)
    : Layer(LAYER_Output, std::move(name), std::move(input), {}, std::move(outShape)),
      isUint8(isUint8),
      layout(layout) {}

// Just `inShape` is filled in, as an activation works element by element and keeps the shape. Code
// that reads `outShape` finds it empty here, and likewise for cast, clip and softmax layers.
ActivationLayer::ActivationLayer(std::string name, std::string input, Shape inShape,
                                 ActivationParams params)
    : Layer(LAYER_Activation, std::move(name), std::move(input), std::move(inShape)),
      ActivationParams(params) {}

CastLayer::CastLayer(std::string name, std::string input, Shape inShape, uint32_t to)
    : Layer(LAYER_Cast, std::move(name), std::move(input), std::move(inShape)), to(to) {}

ClipLayer::ClipLayer(std::string name, std::string input, Shape inShape, float min, float max)
    : Layer(LAYER_Clip, std::move(name), std::move(input), std::move(inShape)),
      min(min),
      max(max) {}

ConcatLayer::ConcatLayer(std::string name, std::vector<std::string> inputs,
                         std::vector<Shape> inShapes, uint32_t axis)
    : Layer(LAYER_Concat, std::move(name)), axis(axis) {
  // `this->` is needed because the parameters hide the members of the same name. The members
  // belong to Layer, so they can't be set in this class's initializer list. Entry i of `inShapes`
  // describes entry i of `inputs`; the output shape is not stored.
  this->inputs = std::move(inputs);
  this->inShapes = std::move(inShapes);
}

Conv2dLayer::Conv2dLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                         Conv2dParams params)
    : Layer(LAYER_Conv2d, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      Conv2dParams(std::move(params)) {}

// On refusal nothing changes, and the caller has to keep a separate activation layer. On success
// the activation is part of this layer, and a later call would replace it, since an earlier fusion
// is not checked for.
bool Conv2dLayer::FuseActivation(ActivationType activation) {
  if (!canFuseActivation) return false;
  fusedActivation = true;
  activationType = activation;
  return true;
}

// Sets the flag alone; `weightChunks` is left as it was, so the bias values have to be accounted
// for elsewhere.
void Conv2dLayer::EnableBias() { hasBias = true; }

Deconv2dLayer::Deconv2dLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                             Deconv2dParams params)
    : Layer(LAYER_Deconv2d, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      Deconv2dParams(std::move(params)) {}

DepthToSpaceLayer::DepthToSpaceLayer(std::string name, std::string input, Shape inShape,
                                     Shape outShape, uint32_t blockSize, bool crdMode)
    : Layer(LAYER_DepthToSpace, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      blockSize(blockSize),
      crdMode(crdMode) {}

FullyConnectedLayer::FullyConnectedLayer(std::string name, std::string input, Shape inShape,
                                         Shape outShape, bool hasBias)
    : Layer(LAYER_FullyConnected, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      hasBias(hasBias) {}

// Nothing feeds this layer through `input`. It is filled by a layer that names it as a
// destination, as an RNN layer does with `stateOut`.
MemoryLayer::MemoryLayer(std::string name, Shape outShape, TensorLayout layout)
    : Layer(LAYER_Memory, std::move(name), {}, {}, std::move(outShape)), layout(layout) {}

// The operands go into `inputs`, while the single `input` stays empty. One shape is kept for the
// whole list, so it cannot show whether the operands differ.
MulLayer::MulLayer(std::string name, std::vector<std::string> inputs, Shape inShape)
    : Layer(LAYER_Mul, std::move(name), {}, std::move(inShape)) {
  this->inputs = std::move(inputs);
}

PaddingLayer::PaddingLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                           PaddingParams params)
    : Layer(LAYER_Padding, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      PaddingParams(std::move(params)) {}

PoolingLayer::PoolingLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                           PoolingParams params)
    : Layer(LAYER_Pooling, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      PoolingParams(std::move(params)) {}

// Neither shape is recorded; the layer knows its source and its destination by name alone.
ReorderLayer::ReorderLayer(std::string name, std::string input, std::string destination)
    : Layer(LAYER_Reorder, std::move(name), std::move(input)),
      destination(std::move(destination)) {}

ResampleLayer::ResampleLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                             uint32_t mode)
    : Layer(LAYER_Resample, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      mode(mode) {}

// The layouts tell how each shape is to be read: {1, 1, 16} as TNC can become {1, 16} as NC with
// the same 16 values.
ReshapeLayer::ReshapeLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                           TensorLayout inLayout, TensorLayout outLayout)
    : Layer(LAYER_Reshape, std::move(name), std::move(input), std::move(inShape),
            std::move(outShape)),
      inLayout(inLayout),
      outLayout(outLayout) {}

RNNLayer::RNNLayer(std::string name, std::string x, RNNParams params)
    : Layer(LAYER_RNN, std::move(name), std::move(x)), RNNParams(std::move(params)) {
  // `input` is the member, already filled from `x`, and the two state names come from the
  // RNNParams base, which is also complete by now. Reading `x` or `params` here would find them
  // moved from. The positions are fixed: sequence, incoming state, outgoing state.
  inputs = {input, stateIn, stateOut};
}

SoftmaxLayer::SoftmaxLayer(std::string name, std::string input, Shape inShape, uint32_t axis)
    : Layer(LAYER_Softmax, std::move(name), std::move(input), std::move(inShape)), axis(axis) {}

// As with a product, the operands are in `inputs` and share one recorded shape.
SumLayer::SumLayer(std::string name, std::vector<std::string> inputs, Shape inShape, bool reserved)
    : Layer(LAYER_Sum, std::move(name), {}, std::move(inShape)), reserved(reserved) {
  this->inputs = std::move(inputs);
}

// The source's shape is not kept, so the layer alone cannot tell whether the window given by
// `offsets` and `outShape` fits inside it.
ViewLayer::ViewLayer(std::string name, std::string input, Shape outShape,
                     std::vector<int32_t> offsets, TensorLayout layout)
    : Layer(LAYER_View, std::move(name), std::move(input), {}, std::move(outShape)),
      offsets(std::move(offsets)),
      layout(layout) {}

}  // namespace ns_qim
