#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ns_qim {

// Batch first: {N, C, H, W} or {N, C}, whatever the layout in memory.
using Shape = std::vector<int32_t>;

enum LayerType : uint32_t {
  LAYER_Input = 1,
  LAYER_Output = 2,
  LAYER_Activation = 3,
  LAYER_Cast = 4,
  LAYER_Clip = 5,
  LAYER_Concat = 6,
  LAYER_Conv2d = 7,
  LAYER_Deconv2d = 8,
  LAYER_DepthToSpace = 9,
  LAYER_FullyConnected = 10,
  LAYER_Memory = 11,
  LAYER_Mul = 12,
  LAYER_Padding = 13,
  LAYER_Reserved14 = 14,
  LAYER_Pooling = 15,
  LAYER_Reorder = 16,
  LAYER_Resample = 17,
  LAYER_Reshape = 18,
  LAYER_RNN = 19,
  LAYER_Softmax = 20,
  LAYER_Reserved21 = 21,
  LAYER_Sum = 22,
  LAYER_View = 23,
};

enum ActivationType : uint32_t {
  ACTIVATION_ReLU = 0,
  ACTIVATION_ReLU6 = 1,
  ACTIVATION_Sigmoid = 2,
  ACTIVATION_Tanh = 3,
  ACTIVATION_PRelu = 4,
  ACTIVATION_Linear = 5,  // alpha * x + beta
  ACTIVATION_None = 6,
};

enum PoolingType : uint32_t {
  POOLING_Max = 0,
  POOLING_Average = 1,  // Padding does not count towards the divisor.
  POOLING_AverageIncludePadding = 2,
  POOLING_GlobalAverage = 3,
};

// Any other value means NCHW.
enum TensorLayout : uint32_t {
  LAYOUT_NCHW = 0,
  LAYOUT_NC = 1,
  LAYOUT_NHWC = 2,
  LAYOUT_TNC = 3,    // Time, batch, channels.
  LAYOUT_LDSNC = 4,  // Layers, directions, states, batch, channels.
};

// A stretch of an f16 weights blob: values first, then filler. Named as the graph YAML keys are.
struct WeightChunk {
  int32_t byte_size_in_bin = 0;
  int32_t byte_size_valid = 0;
};

// One node of a graph. It holds no weight values, and nothing in it has been validated: shapes and
// lists may come straight from a file. A field that a kind has no use for stays empty.
struct Layer {
  // `type` tells a backend which class of layers.h to cast to, so only a kind without a class
  // may be made as a plain Layer.
  Layer(LayerType type, std::string name, std::string input = {}, Shape inShape = {},
        Shape outShape = {})
      : name(std::move(name)),
        type(type),
        input(std::move(input)),
        inShape(std::move(inShape)),
        outShape(std::move(outShape)) {}
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer() = default;

  // Whether the layer now applies the activation itself, so that it needs no layer of its own.
  virtual bool FuseActivation(ActivationType /*activation*/) { return false; }
  virtual void EnableBias() {}

  std::string name;  // Also the name of the blob it produces.
  LayerType type;
  std::string input;
  std::vector<std::string> inputs;  // Of concat, sum, mul and RNN layers.
  Shape inShape;                    // Of the first input.
  std::vector<Shape> inShapes;      // Of a concat layer's inputs.
  Shape outShape;
  std::vector<WeightChunk> weightChunks;
};

}  // namespace ns_qim
