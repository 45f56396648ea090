/*
 * Turns a depthwise convolution of a small planar image into one step that calls a row kernel
 * directly, without a library primitive. AddImageDepthwise first tests whether the layer
 * qualifies, then creates the blobs, and last appends a step that captures the geometry and the
 * buffers. The step asks each buffer for its address when it runs, since the buffers get their
 * memory after the graph is built.
 */
#include "engine/mkl/mkl_image_depthwise.h"

#include <optional>
#include <vector>

#include "engine/mkl/image_depthwise_rows.h"
#include "engine/mkl/mkl_clamp.h"

namespace ns_qim {
namespace {

DepthwiseAxis AxisOf(const ConvolutionShape& shape, size_t axis) {
  const DnnlWindow& window = shape.window;
  // Shapes are N, C, rows, columns, so axis 0 of the window is dimension 2 of the shape.
  return {.in = shape.in[2 + axis],
          .out = shape.out[2 + axis],
          .kernel = window.kernel[axis],
          .stride = window.strides[axis],
          .dilation = window.dilations[axis],
          .padBegin = window.padsBegin[axis]};
}

// The given values, which the step reads as they are.
MKLBlob CreateCopy(MKLContext& context, ParameterStore& params, const Dims& dims) {
  const int64_t count = DimsElementCount(dims);
  return context.CreateTransformedWeights(
      dims, count, [count](const float* given) { return std::vector<float>(given, given + count); },
      params);
}

}  // namespace

bool AddImageDepthwise(MKLContext& context, ParameterStore& params, const Conv2dLayer& conv,
                       const ConvolutionShape& shape, const MKLBlob& input) {
  const std::optional<Clamp> clamp = ClampOf(conv);
  // The tests come before anything is created or taken from `params`, so after a false return
  // another implementation can still add the layer.
  if (!clamp || conv.fusedSum || !shape.IsDepthwise() || shape.in[1] > kImageDepthwiseBlock ||
      shape.window.Rank() != 2 || input.desc != FloatDesc(shape.in, Format::nchw)) {
    return false;
  }
  const DepthwiseGeometry geometry{.batch = shape.in[0],
                                   .channels = shape.in[1],
                                   .rows = AxisOf(shape, 0),
                                   .columns = AxisOf(shape, 1),
                                   .low = clamp->low,
                                   .high = clamp->high,
                                   .planar = shape.in[1] <= kImageChannels};

  const MKLBlob result =
      context.CreateBlob(FloatDesc(shape.out, geometry.planar ? Format::nchw : Format::nChw8c));
  context.blobs[conv.name] = result;
  // The weights leave `params` before the bias, which is their order in the weights file.
  const MKLBlob weights = CreateCopy(context, params, shape.WeightDims());
  std::vector<MKLBlob> used{input, weights, result};
  MKLBuffer* bias = nullptr;
  if (shape.hasBias) {
    used.push_back(CreateCopy(context, params, {geometry.channels}));
    bias = used.back().buffer;
  }
  // The scratch goes in last because the capture below finds it as used.back().
  used.push_back(context.CreateBlob(RowMajorDesc({geometry.ScratchFloats()})));

  // The step owns its column taps, computed once here, so the pointer handed to the kernel stays
  // valid between runs.
  context.AppendStep(used, [geometry, columnTaps = ColumnTaps(geometry.columns),
                            run = ImageDepthwise(), source = input.buffer, weights = weights.buffer,
                            bias, result = result.buffer, scratch = used.back().buffer] {
    run(geometry, {.source = source->data,
                   .weights = weights->data,
                   .bias = bias ? bias->data : nullptr,
                   .result = result->data,
                   .scratch = scratch->data,
                   .columnTaps = columnTaps.data()});
  });
  return true;
}

}  // namespace ns_qim
