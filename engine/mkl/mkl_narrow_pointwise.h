// Pointwise convolutions of a few result channels over blocks of source channels, by a loop of
// our own. The library's kernels pad the result to a block of channels and spend one
// multiply-add on every source value for it, however few of the block are used; ours spends one
// for every eight source values and result channel, and adds the lanes up at the end.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/mkl/mkl_context.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Up to this many result channels, all members together. At a whole block of eight the two take
// about as long, and the library's blocked result suits the kernels that read it.
constexpr int64_t kNarrowChannels = 6;

// Appends the first of `members`, which JointMembers gives, and as many of the rest as fit in
// kNarrowChannels with it, as one step, where the first is a pointwise convolution of stride 1
// without padding or a fused sum, over a source in blocks of eight channels, and its activation is
// a clamp. Gives each member's name its part of the planar result, and returns how many members it
// took; appends nothing and returns 0 otherwise. Takes the members' weights and biases from
// `params` in their order, as separate convolutions would.
size_t AddNarrowPointwise(MKLContext& context, ParameterStore& params,
                          const std::vector<const Conv2dLayer*>& members, const MKLBlob& input);

}  // namespace ns_qim
