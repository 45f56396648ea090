/*
 * Computes up to kNarrowChannels result channels of 1x1 convolutions in one step, from a source in
 * blocks of eight channels. Fitting cuts the member list to what one step can take, and
 * AddNarrowPointwise packs the weights of those members into rows padded to whole blocks. The
 * kernel writes one planar result, of which each member gets its channels under its own name. The
 * caller learns from the returned count how many members, from the front of the list, are done.
 */
#include "engine/mkl/mkl_narrow_pointwise.h"

#include <algorithm>
#include <optional>

#include "engine/mkl/mkl_clamp.h"
#include "engine/mkl/mkl_shapes.h"
#include "engine/mkl/narrow_pointwise_rows.h"

namespace ns_qim {
namespace {

constexpr int64_t kBlock = kNarrowBlock;

// The comparisons with Pair also fix the lengths of kernel and strides at two, while the pads may
// come as two or four values. A group count of 0 is treated like 1.
bool IsPointwise(const Conv2dLayer& conv) {
  using Pair = std::vector<int32_t>;
  const bool unpadded = (conv.pads.size() == 2 || conv.pads.size() == 4) &&
                        std::ranges::all_of(conv.pads, [](int32_t pad) { return pad == 0; });
  return conv.inShape.size() == 4 && conv.outShape.size() == 4 && conv.groups <= 1 &&
         !conv.fusedSum && conv.kernel == Pair{1, 1} && conv.strides == Pair{1, 1} && unpadded;
}

// The members that fit: the first, and those after it while the channels add up to no more than
// kNarrowChannels.
std::vector<const Conv2dLayer*> Fitting(const std::vector<const Conv2dLayer*>& members) {
  std::vector<const Conv2dLayer*> taken;
  int64_t channels = 0;
  for (const Conv2dLayer* member : members) {
    // A shape of another rank counts as more than the limit and so ends the list before
    // outShape[1] is read.
    channels += member->outShape.size() == 4 ? member->outShape[1] : kNarrowChannels + 1;
    // Stopping here, instead of skipping to a narrower member, keeps the taken ones at the front
    // of the list and their tensors in order. Members of 2, 3, 2 and 1 channels add up to 2, 5 and
    // then 7, so the first two are taken and the last is not tried. A first member that is too
    // wide leaves the list empty.
    if (channels > kNarrowChannels) break;
    taken.push_back(member);
  }
  return taken;
}

}  // namespace

size_t AddNarrowPointwise(MKLContext& context, ParameterStore& params,
                          const std::vector<const Conv2dLayer*>& members, const MKLBlob& input) {
  const std::vector<const Conv2dLayer*> taken = Fitting(members);
  if (taken.empty()) return 0;
  const Conv2dLayer& first = *taken.front();
  // One clamp serves all members, since JointMembers joins layers of the same activation.
  const std::optional<Clamp> clamp = ClampOf(first);
  if (!clamp || !IsPointwise(first)) return 0;
  const Dims in = CheckedDims(first.inShape);
  Dims out = CheckedDims(first.outShape);
  RequireShape(in[0] == out[0] && in[2] == out[2] && in[3] == out[3],
               "a pointwise convolution changes the size of its map");
  // This is the last return of 0, and nothing has been taken from `params` so far.
  if (input.desc != FloatDesc(in, Format::nChw8c)) return 0;

  const int64_t inputs = in[1];
  // Rounds up to whole blocks: 12 inputs need (12 + 7) / 8 = 2 blocks, which is 16 lanes with 4 of
  // padding.
  const int64_t blocks = (inputs + kBlock - 1) / kBlock;
  const int64_t pixels = in[2] * in[3];
  // From here on `out` describes the joint result, whose channels the loop below adds up.
  out[1] = 0;
  // The members' tensors in the order of the weights file: each one's weights, then its bias.
  struct Member {
    int64_t channels;
    const float* weights;
    const float* bias;
  };
  std::vector<Member> given;
  for (const Conv2dLayer* member : taken) {
    const int64_t channels = member->outShape[1];
    // The first one's work is counted already, as that of every convolution.
    if (member != &first) context.AddWork(DimsElementCount(CheckedDims(member->outShape)), inputs);
    const float* weights = context.ReserveParameter({channels, inputs, 1, 1}, params);
    const float* bias = first.hasBias ? context.ReserveParameter({channels}, params) : nullptr;
    given.push_back({channels, weights, bias});
    out[1] += channels;
  }
  const int64_t channels = out[1];
  // {channels, blocks, 8}, the padding channels of the last block zero.
  const MKLBlob weights =
      context.CreateDerivedWeights(RowMajorDesc({channels * blocks * kBlock}), [=] {
        // The vector starts as zeros, and the copy below leaves the padding lanes that way, so
        // they add nothing to the sums.
        std::vector<float> values(channels * blocks * kBlock);
        int64_t k = 0;
        for (const Member& member : given) {
          for (int64_t row = 0; row < member.channels; ++row, ++k) {
            // `k` counts rows over all members, `row` within one. With 12 inputs, row 1 is read
            // from float 12 of its member and written from float 16, and the 4 floats after its
            // values stay zero.
            std::copy_n(member.weights + row * inputs, inputs, &values[k * blocks * kBlock]);
          }
        }
        return values;
      });
  // A layer without bias reads zeros, which keeps the loop the same.
  const MKLBlob bias = context.CreateDerivedWeights(RowMajorDesc({channels}), [=] {
    std::vector<float> values(channels);
    int64_t k = 0;
    for (const Member& member : given) {
      if (member.bias) std::copy_n(member.bias, member.channels, &values[k]);
      k += member.channels;
    }
    return values;
  });

  // In a planar result the channels lie one after another, so a member's part is a plain range of
  // them.
  const MKLBlob result = context.CreateBlob(FloatDesc(out, Format::nchw));
  const NarrowPointwiseGeometry geometry{.batch = in[0],
                                         .blocks = blocks,
                                         .pixels = pixels,
                                         .channels = channels,
                                         .low = clamp->low,
                                         .high = clamp->high};
  // The step keeps pointers to the buffers and reads their addresses at each run, because the
  // memory is placed after the graph is built.
  context.AppendStep({input, weights, bias, result},
                     [geometry, run = NarrowPointwise(), source = input.buffer,
                      weights = weights.buffer, bias = bias.buffer, result = result.buffer] {
                       run(geometry, {.source = source->data,
                                      .weights = weights->data,
                                      .bias = bias->data,
                                      .result = result->data});
                     });
  int64_t channel = 0;
  for (const Conv2dLayer* member : taken) {
    const Dims dims = CheckedDims(member->outShape);
    context.blobs[member->name] = result.Part(dims, {0, channel, 0, 0});
    channel += dims[1];
  }
  // The tensors of members beyond this count are still in `params`, next in line.
  return taken.size();
}

}  // namespace ns_qim
