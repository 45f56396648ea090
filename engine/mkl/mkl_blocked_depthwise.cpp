/*
 * Checks whether a convolution suits the blocked 3 x 3 depthwise loop and, if so, appends it as a
 * single step. The weights and bias are rearranged into blocks of eight channels while the graph
 * is built; the step then only passes addresses to the loop. The result goes to one of three
 * places: over the addend, into a part of a concatenation, or into a new output.
 */
#include "engine/mkl/mkl_blocked_depthwise.h"

#include <optional>
#include <vector>

#include "engine/mkl/blocked_depthwise_rows.h"
#include "engine/mkl/mkl_block_weights.h"
#include "engine/mkl/mkl_clamp.h"

namespace ns_qim {
namespace {

constexpr int64_t kBlock = kDepthwiseBlock;

}  // namespace

bool AddBlockedDepthwise(const NetDescriptor& graph, MKLContext& context, ParameterStore& params,
                         const Conv2dLayer& conv, const ConvolutionShape& shape,
                         const MKLBlob& input, const SummedResult& result) {
  const std::optional<Clamp> clamp = ClampOf(conv);
  const DnnlWindow& window = shape.window;
  const bool halves = window.strides == Dims{2, 2};
  // A window of another rank gets 0 here, so `dilations` is not indexed, and the test below turns
  // it down.
  const int64_t dilation = window.Rank() == 2 ? window.dilations[0] : 0;
  // All conditions are tested before anything is created, so returning false leaves the context
  // untouched. Padding equal to the dilation puts the middle tap on the result's own position: tap
  // 1 lies at 1 * dilation - dilation = 0.
  if (!clamp || conv.fusedSum || !shape.IsDepthwise() || window.Rank() != 2 ||
      window.kernel != Dims{3, 3} || (window.strides != Dims{1, 1} && !halves) || dilation < 1 ||
      window.dilations != Dims{dilation, dilation} ||
      window.padsBegin != Dims{dilation, dilation} ||
      input.desc != FloatDesc(shape.in, Format::nChw8c)) {
    return false;
  }
  const int64_t channels = shape.in[1];
  // Rounds up: 20 channels take 3 blocks, the last with four unused channels. With a batch of 2
  // the geometry then has 6 planes.
  const int64_t blocks = (channels + kBlock - 1) / kBlock;
  const BlockedDepthwiseGeometry geometry{.planes = shape.in[0] * blocks,
                                          .blocks = blocks,
                                          .inRows = shape.in[2],
                                          .inColumns = shape.in[3],
                                          .outRows = shape.out[2],
                                          .outColumns = shape.out[3],
                                          .stride = halves ? 2 : 1,
                                          .dilation = dilation,
                                          .low = clamp->low,
                                          .high = clamp->high};

  const Desc blocked = FloatDesc(shape.out, Format::nChw8c);
  // A null buffer marks the absence of an addend from here on.
  const MKLBlob addend =
      result.addend ? context.ConnectInput(*result.addend, blocked) : MKLBlob{blocked, nullptr};
  // The loop reads each block of the addend just before it writes the result's there.
  const std::optional<ConcatPlace> place =
      result.sum ? std::nullopt : PlaceInConcat(graph, context, conv, shape.out);
  // The addend's buffer is not reused when it is also the input's: a result needs source values
  // from neighbouring positions, which earlier results would have overwritten.
  const MKLBlob output = result.addendFree && addend.buffer && addend.buffer != input.buffer
                             ? (context.blobs[result.name] = addend)
                         : place ? (context.blobs[result.name] = place->part)
                                 : context.CreateOutput(result.name, blocked);
  // A place in a concatenation shares the buffer of the whole, so the step must add the part's
  // start to the address.
  const int64_t start = place ? place->start : 0;
  constexpr int64_t kTaps = 9;
  // Tap 4 of channel 10 moves from index 10 * 9 + 4 = 94 to (1 * 9 + 4) * 8 + 2 = 106: block 1,
  // lane 2.
  const MKLBlob weights = context.CreateTransformedWeights(
      shape.WeightDims(), blocks * kTaps * kBlock,
      [=](const float* given) { return BlockInterleaved(given, channels, kTaps); }, params);
  // A layer without bias reads zeros, which keeps the loop the same.
  const MKLBlob bias =
      shape.hasBias
          ? context.CreateTransformedWeights(
                {channels}, blocks * kBlock,
                [=](const float* given) { return BlockInterleaved(given, channels, 1); }, params)
          : context.CreatePersistentBlob(RowMajorDesc({blocks * kBlock}));
  // One source row of a block, shared by all planes. It is persistent because its values must last
  // from run to run.
  const MKLBlob zeros = context.CreatePersistentBlob(RowMajorDesc({shape.in[3] * kBlock}));
  // Places in memory are decided by which steps use a buffer, so every buffer that the loop
  // touches has to be listed, the optional addend included.
  std::vector<MKLBlob> used{input, weights, bias, zeros, output};
  if (addend.buffer) used.push_back(addend);
  context.AppendStep(used, [geometry, run = BlockedDepthwise(), source = input.buffer,
                            weights = weights.buffer, bias = bias.buffer, zeros = zeros.buffer,
                            addend = addend.buffer, output = output.buffer, start] {
    run(geometry, {.source = source->data,
                   .weights = weights->data,
                   .bias = bias->data,
                   .zeros = zeros->data,
                   .addend = addend ? addend->data : nullptr,
                   .result = output->data + start});
  });
  return true;
}

}  // namespace ns_qim
