/*
 * Runs a depthwise deconvolution, and the sum after it where there is one, as a single step over
 * blocks of channels. The layer is checked before anything is added to the context or the store,
 * so that the caller can still turn to the library when it is declined. Then come the blobs, the
 * rearranged weights and bias, and the step that hands their addresses to the row kernel.
 */
#include "engine/mkl/mkl_depthwise_deconvolution.h"

#include <algorithm>
#include <vector>

#include "engine/mkl/depthwise_deconvolution_rows.h"
#include "engine/mkl/mkl_block_weights.h"

namespace ns_qim {
namespace {

constexpr int64_t kBlock = kDeconvolutionBlock;

DeconvolutionAxis AxisOf(const ConvolutionShape& shape, size_t axis) {
  const DnnlWindow& window = shape.window;
  // The first two dimensions are batch and channels, so axis 0 is rows and axis 1 is columns.
  return {.in = shape.in[2 + axis],
          .out = shape.out[2 + axis],
          .kernel = window.kernel[axis],
          .stride = window.strides[axis],
          .padBegin = window.padsBegin[axis]};
}

}  // namespace

bool AddDepthwiseDeconvolution(MKLContext& context, ParameterStore& params,
                               const Deconv2dLayer& deconv, const ConvolutionShape& shape,
                               const MKLBlob& input, const SummedResult& result) {
  const DnnlWindow& window = shape.window;
  if (!shape.IsDepthwise() || deconv.fusedActivation || window.Rank() != 2 ||
      window.kernel[0] > kMaxDeconvolutionRows ||
      std::ranges::any_of(window.strides,
                          [](int64_t stride) { return stride > kMaxDeconvolutionStride; }) ||
      std::ranges::any_of(window.dilations, [](int64_t d) { return d != 1; })) {
    return false;
  }
  const int64_t channels = shape.in[1];
  // Rounds up: 20 channels in blocks of 8 make 27 / 8 = 3 blocks, the last one half used.
  const int64_t blocks = (channels + kBlock - 1) / kBlock;
  const DeconvolutionGeometry geometry{.batch = shape.in[0],
                                       .blocks = blocks,
                                       .rows = AxisOf(shape, 0),
                                       .columns = AxisOf(shape, 1)};

  const Desc blocked = FloatDesc(shape.out, Format::nChw8c);
  const MKLBlob source = context.ConnectInput(input, FloatDesc(shape.in, Format::nChw8c));
  // The addend's buffer becomes the result only if it is not also the source's, as source rows may
  // still be needed after the first result rows are written.
  const MKLBlob addend =
      result.addend ? context.ConnectInput(*result.addend, blocked) : MKLBlob{blocked, nullptr};
  // Each result row starts as the addend's row, in its place or not.
  const MKLBlob output = result.addendFree && addend.buffer && addend.buffer != source.buffer
                             ? (context.blobs[result.name] = addend)
                             : context.CreateOutput(result.name, blocked);
  const int64_t taps = window.Taps();
  // For 20 channels of 4x4 taps, the store holds 320 floats and the blob 3 * 16 * 8 = 384.
  const MKLBlob weights = context.CreateTransformedWeights(
      shape.WeightDims(), blocks * taps * kBlock,
      [=](const float* given) { return BlockInterleaved(given, channels, taps); }, params);
  // The output and the addend may be the same buffer; naming it twice does no harm, as AppendStep
  // only widens its lifetime.
  std::vector<MKLBlob> used{source, weights, output};
  if (addend.buffer) used.push_back(addend);
  MKLBuffer* bias = nullptr;
  if (shape.hasBias) {
    used.push_back(context.CreateTransformedWeights(
        {channels}, blocks * kBlock,
        [=](const float* given) { return BlockInterleaved(given, channels, 1); }, params));
    bias = used.back().buffer;
  }
  context.AppendStep(
      used, [geometry, run = DepthwiseDeconvolution(), source = source.buffer,
             weights = weights.buffer, bias, addend = addend.buffer, output = output.buffer] {
        run(geometry, {.source = source->data,
                       .weights = weights->data,
                       .bias = bias ? bias->data : nullptr,
                       .addend = addend ? addend->data : nullptr,
                       .result = output->data});
      });
  return true;
}

}  // namespace ns_qim
