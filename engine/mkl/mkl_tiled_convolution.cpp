/*
 * Builds one step that runs a dense 3 x 3 convolution through the runtime's Winograd kernel. The
 * layer's activation and shape are tested first, and only then are the result, source, weights,
 * bias and scratch prepared as blobs in the context. Weights and bias are padded to whole blocks
 * of channels on their way to the kernel. The appended step holds the buffers and hands their data
 * to the kernel at each run.
 */
#include "engine/mkl/mkl_tiled_convolution.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "engine/mkl/mkl_clamp.h"
#include "runtime/dnnl/winograd_convolution.h"

namespace ns_qim {
namespace {

using runtime::ConvolutionTail;
using runtime::WinogradGeometry;

// The weights of one 3 x 3 window, which belong to one pair of result and source channel.
constexpr int64_t kTaps = 9;

// The layer's activation as the kernel's tail, if it is a clamp.
std::optional<ConvolutionTail> TailOf(const Conv2dLayer& conv) {
  const std::optional<Clamp> clamp = ClampOf(conv);
  // No tail means that the activation is not a clamp, and the caller then declines the layer.
  if (!clamp) return std::nullopt;
  ConvolutionTail tail;
  tail.low = clamp->low;
  tail.high = clamp->high;
  return tail;
}

// {outChannels, channels, 3, 3} given, as the rounded counts of `geometry`: zeros, so that the
// blocks' padding channels neither reach a result nor receive anything but zeros.
std::vector<float> PaddedWeights(const ConvolutionShape& shape, const WinogradGeometry& geometry,
                                 const float* given) {
  const int64_t channels = shape.in[1];
  // The vector starts as zeros, so what the loops below skip is the padding. With 10 source
  // channels rounded to 16, the window for k = 1, c = 2 moves from float (10 + 2) * 9 = 108 to (16
  // + 2) * 9 = 162.
  std::vector<float> padded(geometry.outChannels * geometry.channels * kTaps);
  for (int64_t k = 0; k < shape.out[1]; ++k) {
    for (int64_t c = 0; c < channels; ++c) {
      const float* from = given + (k * channels + c) * kTaps;
      std::copy(from, from + kTaps, padded.begin() + (k * geometry.channels + c) * kTaps);
    }
  }
  return padded;
}

}  // namespace

bool AddTiledConvolution(MKLContext& context, ParameterStore& params, const Conv2dLayer& conv,
                         const ConvolutionShape& shape, const MKLBlob& input) {
  const std::optional<ConvolutionTail> tail = TailOf(conv);
  // Both tests come before the context or the parameters are touched, so after a false return the
  // caller can still build the layer in another way.
  if (!tail || !runtime::SuitsBlockedWinograd(shape)) return false;
  const WinogradGeometry geometry = runtime::BlockedGeometryOf(shape);

  const Desc resultDesc = FloatDesc(shape.out, Format::nChw8c);
  // With a fused sum the other summand, in blocks of eight channels, is itself the result buffer:
  // the kernel adds to what lies there and overwrites it.
  const MKLBlob result = conv.fusedSum
                             ? context.ConnectInput(context.Find(conv.sumInput), resultDesc)
                             : context.CreateBlob(resultDesc);
  context.blobs[conv.name] = result;
  // The kernel reads patches of the source while it writes the result, so never in place.
  const MKLBlob source = context.ConnectInput(input, FloatDesc(shape.in, Format::nChw8c), result);
  // While the graph is being built the parameters are still zeros, as LoadWeights fills them
  // afterwards. The transform is therefore passed as a function, which holds copies of the shape
  // and geometry because this call's locals are gone by then.
  const MKLBlob weights = context.CreateTransformedWeights(
      shape.WeightDims(),
      runtime::kWinogradPoints * geometry.PackedOutChannels() * geometry.channels,
      [shape, geometry](const float* given) {
        return runtime::WinogradWeights(geometry, PaddedWeights(shape, geometry, given).data());
      },
      params);
  std::vector<MKLBlob> used{source, weights, result};
  MKLBuffer* bias = nullptr;
  if (shape.hasBias) {
    const int64_t count = shape.out[1];
    // The bias is requested after the weights because the store lists tensors in the order in
    // which they lie in the file. Its padding is zeros, as for the weights.
    const MKLBlob padded = context.CreateTransformedWeights(
        {count}, geometry.outChannels,
        [count, rounded = geometry.outChannels](const float* given) {
          std::vector<float> values(rounded);
          std::copy(given, given + count, values.begin());
          return values;
        },
        params);
    bias = padded.buffer;
    used.push_back(padded);
  }
  const size_t scratchBytes = runtime::WinogradScratchBytes(geometry);
  // The blob is measured in floats, so 4096 bytes of scratch become 1024 elements.
  const MKLBlob scratch =
      context.CreateBlob(RowMajorDesc({static_cast<int64_t>(scratchBytes / sizeof(float))}));
  used.push_back(scratch);

  context.AppendStep(used, [geometry, tail = *tail, addend = conv.fusedSum, source = source.buffer,
                            weights = weights.buffer, bias, result = result.buffer,
                            scratch = scratch.buffer, scratchBytes] {
    // The addend is set on a copy of the tail at each run, since the result's data pointer is read
    // only then.
    ConvolutionTail run = tail;
    if (addend) run.addend = result->data;
    runtime::RunWinograd(geometry, source->data, weights->data, bias ? bias->data : nullptr, run,
                         result->data, {reinterpret_cast<std::byte*>(scratch->data), scratchBytes});
  });
  return true;
}

}  // namespace ns_qim
