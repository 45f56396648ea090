// Pointwise convolutions of narrow results that read one source, as one convolution. A library
// kernel reads the whole source for each, and with a block or less of result channels that reading
// is most of its time; together they read it once.
#pragma once

#include <vector>

#include "engine/mkl/mkl_context.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Up to this many result channels each: a block of the layout that the kernels write, or less.
constexpr int64_t kJointChannels = 8;

// `first` and the layers right after it in the graph that can run with it: pointwise convolutions
// of at most a block of channels each, with one source, window, bias and activation, and no fused
// sum. A member that takes the name of the source ends the list, since later layers read that
// member. Just `first` where none joins it or it does not qualify itself.
std::vector<const Conv2dLayer*> JointMembers(const NetDescriptor& graph, const Conv2dLayer& first);

// Appends `members` as one convolution of the library, their channels one after another, and gives
// each member's name its part of a planar copy of the result; appends nothing and returns false
// where the library has no fast kernel for it. Takes the members' weights and biases from `params`
// in their order, as separate convolutions would.
bool AddJointConvolution(MKLContext& context, ParameterStore& params,
                         const std::vector<const Conv2dLayer*>& members, const MKLBlob& input,
                         const dnnl::primitive_attr& attributes);

}  // namespace ns_qim
