/*
 * Builds a NetDescriptor through calls that append one input, output or layer and return the
 * graph, so that a test can write it as a chain. Layers are added in the order of the calls and
 * are connected by blob names alone. Shapes are passed on as given, which lets a test contradict
 * itself on purpose. GraphCase pairs such a chain with a name for use in tables.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph/net_descriptor.h"

namespace ns_qim::test {

// Spells small graphs out briefly, and checks nothing, so that they can be wrong.
struct TestGraph : NetDescriptor {
  using Names = std::vector<std::string>;

  // Hands the new layer's ownership to the descriptor. A braced list has no type to deduce here,
  // so direct callers spell out Names{...} or PaddingParams{}; the methods below take typed
  // parameters and accept bare braces.
  template <typename Kind, typename... Args>
  TestGraph& Add(Args&&... args) {
    AddLayer(std::make_unique<Kind>(std::forward<Args>(args)...));
    return *this;
  }

  // The default layout has four dimensions, so a shape of another rank needs its layout named.
  TestGraph& In(const std::string& name, const Shape& shape, TensorLayout layout = LAYOUT_NCHW) {
    AddInput(std::make_unique<InputLayer>(name, shape, false, layout));
    return *this;
  }
  // The name is passed twice: the output reads the blob that is called the same.
  TestGraph& Out(const std::string& name, const Shape& shape, TensorLayout layout = LAYOUT_NCHW) {
    AddOutput(std::make_unique<OutputLayer>(name, name, shape, false, layout));
    return *this;
  }
  // An input in the layout that convolutions choose, with channel blocks and their padding.
  TestGraph& Features(const std::string& name, const Shape& shape) {
    // Needs a shape of four dimensions. For {2, 40, 8, 8} the image is {2, 3, 8, 8} and the stem
    // {2, 16, 8, 8}, as a 3 x 3 kernel with pads of 1 keeps 8 x 8. The graph gains one input and
    // two convolutions.
    const Shape image{shape[0], 3, shape[2], shape[3]};
    const Shape stem{shape[0], 16, shape[2], shape[3]};
    return In(name + " image", image)
        .Conv(name + " stem", name + " image", image, stem, {.kernel = {3, 3}, .pads = {1, 1}})
        .Conv(name, name + " stem", stem, shape, {});
  }

  TestGraph& Conv(const std::string& name, const std::string& input, const Shape& in,
                  const Shape& out, const Conv2dParams& params) {
    return Add<Conv2dLayer>(name, input, in, out, params);
  }
  TestGraph& Deconv(const std::string& name, const std::string& input, const Shape& in,
                    const Shape& out, const Deconv2dParams& params) {
    return Add<Deconv2dLayer>(name, input, in, out, params);
  }
  // Takes no input shape and passes an empty one on, as Activate and Sum do.
  TestGraph& Pool(const std::string& name, const std::string& input, const Shape& out,
                  const PoolingParams& params) {
    return Add<PoolingLayer>(name, input, Shape{}, out, params);
  }
  TestGraph& Activate(const std::string& name, const std::string& input,
                      const ActivationParams& params) {
    return Add<ActivationLayer>(name, input, Shape{}, params);
  }
  TestGraph& Dense(const std::string& name, const std::string& input, const Shape& in,
                   const Shape& out, bool hasBias = true) {
    return Add<FullyConnectedLayer>(name, input, in, out, hasBias);
  }
  TestGraph& Reshape(const std::string& name, const std::string& input, const Shape& in,
                     const Shape& out, TensorLayout inLayout = LAYOUT_NCHW,
                     TensorLayout outLayout = LAYOUT_NCHW) {
    return Add<ReshapeLayer>(name, input, in, out, inLayout, outLayout);
  }
  TestGraph& View(const std::string& name, const std::string& input, const Shape& out,
                  const Shape& offsets, TensorLayout layout = LAYOUT_NCHW) {
    return Add<ViewLayer>(name, input, out, offsets, layout);
  }
  TestGraph& Sum(const std::string& name, const Names& terms) {
    return Add<SumLayer>(name, terms, Shape{});
  }
  // The axis is unsigned, so the -1 of a test arrives as 4294967295.
  TestGraph& Concat(const std::string& name, const Names& parts, const std::vector<Shape>& shapes,
                    uint32_t axis) {
    return Add<ConcatLayer>(name, parts, shapes, axis);
  }
  // Adds a layer, not an input. A pair of states has the shape that Lstm needs when width equals
  // hiddenSize.
  TestGraph& State(const std::string& name, int32_t stacked, int32_t width) {
    return Add<MemoryLayer>(name, Shape{stacked, 1, 2, 1, width}, LAYOUT_LDSNC);
  }
  TestGraph& Lstm(const std::string& name, const std::string& input, const RNNParams& params) {
    return Add<RNNLayer>(name, input, params);
  }
};

// A row of a table of graphs.
struct GraphCase {
  const char* name;
  // A plain function pointer, so only lambdas without captures fit; they may still use constants
  // at namespace scope.
  void (*build)(TestGraph& g);
};

}  // namespace ns_qim::test
