/*
 * Finds neighbouring 1x1 convolutions of one source and runs them as a single library convolution.
 * JointMembers collects the layers from the graph, and AddJointConvolution stacks their weights
 * along the result channels, then names a slice of the joint result for each member. Both keep the
 * order of the graph, because the tensors leave `params` in that order and the slices are counted
 * off in it.
 */
#include "engine/mkl/mkl_joint_convolution.h"

#include <algorithm>

#include "dnnl/convolution_plan.h"
#include "engine/mkl/mkl_shapes.h"

namespace ns_qim {
namespace {

// An empty list passes. The lengths are left to LayerWindow, which requires them.
bool AllEqual(const std::vector<int32_t>& values, int32_t expected) {
  return std::ranges::all_of(values, [expected](int32_t value) { return value == expected; });
}

// Both ranks are tested before outShape[1] is read. A group count of 0 is treated like 1.
bool IsNarrowPointwise(const Conv2dLayer& conv) {
  return conv.inShape.size() == 4 && conv.outShape.size() == 4 && conv.groups <= 1 &&
         !conv.fusedSum && AllEqual(conv.kernel, 1) && AllEqual(conv.strides, 1) &&
         AllEqual(conv.pads, 0) && conv.outShape[1] <= kJointChannels;
}

// Whether `next` computes what `first` does, on the same source, but with other weights.
bool Joins(const Conv2dLayer& first, const Layer& next) {
  // The type has to be known before the cast below.
  if (next.type != LAYER_Conv2d) return false;
  const auto& conv = static_cast<const Conv2dLayer&>(next);
  // Without a fused activation the stored type means nothing, so two such layers match whatever it
  // holds.
  const auto activation = [](const Conv2dLayer& layer) {
    return layer.fusedActivation ? layer.activationType : ACTIVATION_None;
  };
  // The number of result channels is the one dimension that may differ. IsNarrowPointwise stands
  // first because it makes sure that the shape of `conv` has the four dimensions read after it.
  return IsNarrowPointwise(conv) && conv.input == first.input && conv.inShape == first.inShape &&
         conv.outShape[0] == first.outShape[0] && conv.outShape[2] == first.outShape[2] &&
         conv.outShape[3] == first.outShape[3] && conv.dilations == first.dilations &&
         conv.hasBias == first.hasBias && activation(conv) == activation(first);
}

}  // namespace

std::vector<const Conv2dLayer*> JointMembers(const NetDescriptor& graph, const Conv2dLayer& first) {
  std::vector<const Conv2dLayer*> members{&first};
  // If `first` itself takes the name of the source, a later layer that reads this name means the
  // result of `first`, so nothing can join.
  if (!IsNarrowPointwise(first) || first.name == first.input) return members;
  const auto& layers = graph.layers;
  auto next =
      std::ranges::find_if(layers, [&](const auto& layer) { return layer.get() == &first; });
  if (next == layers.end()) return members;
  // The walk stops at the first layer that does not join, even if a later one would. The members'
  // tensors therefore follow one another in `params`, with no other layer's between them.
  for (++next; next != layers.end() && Joins(first, **next); ++next) {
    members.push_back(static_cast<const Conv2dLayer*>(next->get()));
    // This member still reads the old source and so belongs to the list, but the layers after it
    // would read its result.
    if ((*next)->name == first.input) break;
  }
  return members;
}

bool AddJointConvolution(MKLContext& context, ParameterStore& params,
                         const std::vector<const Conv2dLayer*>& members, const MKLBlob& input,
                         const dnnl::primitive_attr& attributes) {
  const Conv2dLayer& first = *members.front();
  Shape joined = first.outShape;
  // Members of 2, 4 and 1 channels make one result of 7.
  joined[1] = 0;
  for (const Conv2dLayer* member : members) joined[1] += member->outShape[1];
  ConvolutionShape shape{
      .in = CheckedDims(first.inShape),
      .out = CheckedDims(joined),
      .window = LayerWindow(first.kernel, first.strides, first.dilations, first.pads, first.pads),
      .hasBias = first.hasBias};
  shape.window.Fit(shape.in, shape.out);
  const ConvolutionPlan plan = PlanConvolution(shape, input.desc, attributes, context.Engine());
  const auto& descriptor = plan.descriptor;
  // This has to stay ahead of the loop that reserves parameters: on a false return the members'
  // tensors are still in `params` for whoever adds the layers instead.
  if (!IsFast(descriptor) || plan.ReshapesWeights()) return false;

  // The members' tensors in the order of the weights file: each one's weights, then its bias.
  struct Member {
    int64_t channels;
    const float* weights;
    const float* bias;
  };
  std::vector<Member> given;
  const int64_t inputs = shape.in[1];
  for (const Conv2dLayer* member : members) {
    const int64_t channels = member->outShape[1];
    // The first one's work is counted already, as that of every convolution.
    if (member != &first) context.AddWork(DimsElementCount(CheckedDims(member->outShape)), inputs);
    const float* weights = context.ReserveParameter({channels, inputs, 1, 1}, params);
    const float* bias = shape.hasBias ? context.ReserveParameter({channels}, params) : nullptr;
    given.push_back({channels, weights, bias});
  }
  // The members' rows one after another.
  const auto gather = [given, total = shape.out[1]](int64_t width, bool bias) {
    // `width` is the number of floats per result channel: `inputs` for the weights, 1 for the
    // bias. With members of 2 and 3 channels over 16 inputs, the weights fill 5 * 16 = 80 floats,
    // and the second member starts at row 2, float 32.
    std::vector<float> values(total * width);
    int64_t row = 0;
    for (const Member& member : given) {
      std::copy_n(bias ? member.bias : member.weights, member.channels * width,
                  values.begin() + row * width);
      row += member.channels;
    }
    return values;
  };
  // `gather` holds its own copy of the member list, so the function passed here does not refer to
  // locals of this call.
  const MKLBlob weights = context.CreateDerivedWeights(
      descriptor.weights_desc(), [gather, inputs] { return gather(inputs, false); });
  const MKLBlob bias = shape.hasBias ? context.CreateDerivedWeights(
                                           shape.BiasDesc(), [gather] { return gather(1, true); })
                                     : MKLBlob{};

  const MKLBlob result = context.CreateBlob(descriptor.dst_desc());
  const MKLBlob source = context.ConnectInput(input, descriptor.src_desc(), result);
  context.AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source},
                                       {DNNL_ARG_WEIGHTS, weights},
                                       {DNNL_ARG_BIAS, bias},
                                       {DNNL_ARG_DST, result}});
  // Parts of a block of channels are slow to read for the library, and so the members take theirs
  // from a planar copy, one copy for all.
  const MKLBlob planar = context.ConnectInput(result, FloatDesc(shape.out, Format::nchw));
  // Members of 2, 4 and 1 channels get the parts that start at channels 0, 2 and 6.
  int64_t channel = 0;
  for (const Conv2dLayer* member : members) {
    const Dims dims = CheckedDims(member->outShape);
    context.blobs[member->name] = planar.Part(dims, {0, channel, 0, 0});
    channel += dims[1];
  }
  return true;
}

}  // namespace ns_qim
