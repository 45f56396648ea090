/*
 * Builds a graph layer by layer and works out the shape of each blob itself, so that a loader's
 * shapes can be held against it. A step looks up the shapes of its inputs, adds a layer through
 * Append and records the new shape under the blob's name. Blobs must be made before they are used,
 * as ShapeOf throws for a name it has not seen.
 */
#include "tests/graph/loaders/reference_net.h"

#include <cmath>
#include <memory>

#include "tests/support/seeded_weights.h"

namespace ns_qim::test {

using Blob = ReferenceNet::Blob;

template <typename Kind, typename... Args>
Blob ReferenceNet::Append(const Shape& shape, const Args&... args) {
  const Blob blob = graph.AddLayer(std::make_unique<Kind>(graph.MakeLayerName(), args...));
  shapes[blob] = shape;
  return blob;
}

Blob ReferenceNet::Input(const std::string& name, const Shape& shape) {
  shapes[name] = shape;
  return graph.AddInput(std::make_unique<InputLayer>(name, shape));
}

void ReferenceNet::Output(const std::string& name, const Blob& blob) {
  const Shape& shape = ShapeOf(blob);
  graph.AddOutput(std::make_unique<OutputLayer>(name, blob, shape, false,
                                                shape.size() == 2 ? LAYOUT_NC : LAYOUT_NCHW));
}

Blob ReferenceNet::Conv(const Blob& in, int32_t channels, const Conv2dParams& params) {
  Shape out = ShapeOf(in);
  out[1] = channels;
  for (const int axis : {0, 1}) {
    // A dilated kernel spans (kernel - 1) * dilation + 1 cells, so 3 with dilation 2 spans 5.
    // Height 17 with kernel 3, pad 1 and stride 2 gives (17 + 2 - 3) / 2 + 1 = 9; the division
    // rounds down.
    const int32_t extent = (params.kernel[axis] - 1) * params.dilations[axis] + 1;
    out[2 + axis] = (out[2 + axis] + 2 * params.pads[axis] - extent) / params.strides[axis] + 1;
  }
  return Append<Conv2dLayer>(out, in, ShapeOf(in), out, params);
}

Blob ReferenceNet::Activate(const Blob& in, ActivationType type) {
  return Append<ActivationLayer>(ShapeOf(in), in, ShapeOf(in), ActivationParams{type});
}

Blob ReferenceNet::Pool(const Blob& in, const PoolingParams& params) {
  Shape out = ShapeOf(in);
  for (const int axis : {0, 1}) {
    const int32_t padded = params.padsBegin[axis] + out[2 + axis] + params.padsEnd[axis];
    out[2 + axis] = (padded - params.kernel[axis]) / params.strides[axis] + 1;
  }
  return Append<PoolingLayer>(out, in, ShapeOf(in), out, params);
}

// A kernel as large as the plane leaves a single cell when there is no padding.
Blob ReferenceNet::PoolPlane(const Blob& in, PoolingType type) {
  return Pool(in, {.kernel = {ShapeOf(in)[2], ShapeOf(in)[3]}, .poolingType = type});
}

Blob ReferenceNet::Sum(const std::vector<Blob>& terms) {
  return Append<SumLayer>(ShapeOf(terms[0]), terms, ShapeOf(terms[0]));
}

Blob ReferenceNet::Concat(const std::vector<Blob>& parts, uint32_t axis) {
  std::vector<Shape> partShapes;
  Shape out = ShapeOf(parts[0]);
  // Starts from 0 because the loop below counts the first part too.
  out[axis] = 0;
  for (const Blob& part : parts) out[axis] += partShapes.emplace_back(ShapeOf(part))[axis];
  return Append<ConcatLayer>(out, parts, partShapes, axis);
}

Blob ReferenceNet::Flatten(const Blob& in) {
  const Shape& shape = ShapeOf(in);
  // Reads four dimensions, so the blob must have rank 4.
  const Shape out{shape[0], shape[1] * shape[2] * shape[3]};
  return Append<ReshapeLayer>(out, in, shape, out, LAYOUT_NCHW, LAYOUT_NC);
}

Blob ReferenceNet::Dense(const Blob& in, int32_t channels, bool hasBias) {
  const Shape out{ShapeOf(in)[0], channels};
  return Append<FullyConnectedLayer>(out, in, ShapeOf(in), out, hasBias);
}

std::vector<float> ReferenceNet::Weights(uint32_t seed) const {
  std::vector<float> weights = SeededWeights(graph, seed);
  // Multiples of 1/256 fit the 11 significant bits of a half float up to a magnitude of 8.
  for (float& weight : weights) weight = std::round(weight * 256) / 256;
  return weights;
}

}  // namespace ns_qim::test
