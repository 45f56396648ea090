#pragma once

// The kinds of layer. Those with many settings take them as one record, whose fields become the
// layer's own:
//
//   Conv2dLayer(name, input, inShape, outShape, {.kernel = {3, 3}, .pads = {1, 1}})

#include <cstdint>
#include <string>
#include <vector>

#include "graph/layer.h"

namespace ns_qim {

struct InputLayer : Layer {
  InputLayer(std::string name, Shape outShape, bool isUint8 = false,
             TensorLayout layout = LAYOUT_NCHW);

  bool isUint8;
  TensorLayout layout;
};

struct OutputLayer : Layer {
  OutputLayer(std::string name, std::string input, Shape outShape, bool isUint8 = false,
              TensorLayout layout = LAYOUT_NCHW);

  bool isUint8;
  TensorLayout layout;
};

struct ActivationParams {
  ActivationType activationType = ACTIVATION_ReLU;
  float alpha = 0;
  float beta = 0;
  bool inPlace = false;  // Overwrites the input blob, for its later readers too.
};

struct ActivationLayer : Layer, ActivationParams {
  ActivationLayer(std::string name, std::string input, Shape inShape, ActivationParams params);
};

struct CastLayer : Layer {
  CastLayer(std::string name, std::string input, Shape inShape, uint32_t to);

  uint32_t to;  // 1 for 8-bit unsigned, else 0.
};

struct ClipLayer : Layer {
  ClipLayer(std::string name, std::string input, Shape inShape, float min, float max);

  float min;
  float max;
  bool inPlace = true;  // As for an activation.
};

struct ConcatLayer : Layer {
  ConcatLayer(std::string name, std::vector<std::string> inputs, std::vector<Shape> inShapes,
              uint32_t axis);

  uint32_t axis;
};

// Lists are {height, width}.
struct Conv2dParams {
  std::vector<int32_t> kernel{1, 1};
  std::vector<int32_t> strides{1, 1};
  std::vector<int32_t> pads{0, 0};       // On both sides.
  std::vector<int32_t> dilations{1, 1};  // 1 is dense.
  uint32_t groups = 1;
  bool hasBias = false;
  bool fusedActivation = false;
  ActivationType activationType = ACTIVATION_None;
  bool fusedSum = false;  // Adds the result onto the blob `sumInput`, in place.
  std::string sumInput{};
  bool canFuseActivation = false;
};

struct Conv2dLayer : Layer, Conv2dParams {
  Conv2dLayer(std::string name, std::string input, Shape inShape, Shape outShape,
              Conv2dParams params);

  bool FuseActivation(ActivationType activation) override;
  void EnableBias() override;
};

struct Deconv2dParams {
  std::vector<int32_t> kernel{1, 1};
  std::vector<int32_t> strides{1, 1};
  std::vector<int32_t> padsBegin{0, 0};  // Top, left.
  std::vector<int32_t> padsEnd{0, 0};    // Bottom, right.
  std::vector<int32_t> dilations{1, 1};
  uint32_t groups = 1;
  bool hasBias = false;
  bool fusedActivation = false;
  ActivationType activationType = ACTIVATION_None;
};

struct Deconv2dLayer : Layer, Deconv2dParams {
  Deconv2dLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                Deconv2dParams params);
};

struct DepthToSpaceLayer : Layer {
  DepthToSpaceLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                    uint32_t blockSize, bool crdMode);

  uint32_t blockSize;
  bool crdMode;  // Column-row-depth order.
};

struct FullyConnectedLayer : Layer {
  FullyConnectedLayer(std::string name, std::string input, Shape inShape, Shape outShape,
                      bool hasBias);

  bool hasBias;
};

// A blob that starts as zeros, for an RNN layer to write its final state into.
struct MemoryLayer : Layer {
  MemoryLayer(std::string name, Shape outShape, TensorLayout layout);

  TensorLayout layout;
};

struct MulLayer : Layer {
  MulLayer(std::string name, std::vector<std::string> inputs, Shape inShape);
};

struct PaddingParams {
  bool edgeMode = false;  // Repeats the edge instead of filling with `value`.
  float value = 0;
  std::vector<int32_t> startPadding{};
  std::vector<int32_t> endPadding{};
};

struct PaddingLayer : Layer, PaddingParams {
  PaddingLayer(std::string name, std::string input, Shape inShape, Shape outShape,
               PaddingParams params);
};

struct PoolingParams {
  std::vector<int32_t> kernel{1, 1};
  std::vector<int32_t> strides{1, 1};
  std::vector<int32_t> padsBegin{0, 0};
  std::vector<int32_t> padsEnd{0, 0};
  PoolingType poolingType = POOLING_Max;
};

struct PoolingLayer : Layer, PoolingParams {
  PoolingLayer(std::string name, std::string input, Shape inShape, Shape outShape,
               PoolingParams params);
};

// Overwrites the existing blob `destination` with the blob `input`, and produces none of its own.
struct ReorderLayer : Layer {
  ReorderLayer(std::string name, std::string input, std::string destination);

  std::string destination;
};

struct ResampleLayer : Layer {
  static constexpr uint32_t kLinear = 1;

  ResampleLayer(std::string name, std::string input, Shape inShape, Shape outShape, uint32_t mode);

  uint32_t mode;
};

struct ReshapeLayer : Layer {
  ReshapeLayer(std::string name, std::string input, Shape inShape, Shape outShape,
               TensorLayout inLayout, TensorLayout outLayout);

  TensorLayout inLayout;
  TensorLayout outLayout;
};

struct RNNParams {
  static constexpr uint32_t kLstm = 1;

  std::string stateIn{};   // The blob with the initial hidden and cell state, stacked.
  std::string stateOut{};  // The blob that receives the final state.
  uint32_t rnnType = kLstm;
  uint32_t inputSize = 0;
  uint32_t hiddenSize = 0;
  uint32_t layers = 1;
};

// One time step. Its `inputs` are {x, stateIn, stateOut}.
struct RNNLayer : Layer, RNNParams {
  RNNLayer(std::string name, std::string x, RNNParams params);
};

struct SoftmaxLayer : Layer {
  SoftmaxLayer(std::string name, std::string input, Shape inShape, uint32_t axis);

  uint32_t axis;
};

struct SumLayer : Layer {
  SumLayer(std::string name, std::vector<std::string> inputs, Shape inShape, bool reserved = false);

  bool reserved;  // Kept for the interface's sake: nothing reads it.
};

// A copy of the window of `input` that starts at `offsets` and measures `outShape`.
struct ViewLayer : Layer {
  ViewLayer(std::string name, std::string input, Shape outShape, std::vector<int32_t> offsets,
            TensorLayout layout);

  std::vector<int32_t> offsets;
  TensorLayout layout;
};

}  // namespace ns_qim
