// Permutations of channels that exporters spell as three nodes of shape changes, written as the
// one step that permutes them, which the convolutions around it need not change layout for.
#pragma once

#include "runtime/graph.h"

namespace ns_qim::runtime {

// Reshape(x, A) to five axes, Transpose(perm = [0, 2, 1, 3, 4]) and Reshape(B), where nothing
// else reads what the first two write, become ChannelShuffle(x, A, B): whatever A and B turn out
// to be at load, that is the same reordering of the elements, and where they are [N, g, C/g, H, W]
// and [N, C, H, W] it permutes the channels. Where every reader of the result is a Slice of its
// channels (axis 1, step 1), as a network takes halves of the shuffled channels, the slices join
// the node too, each giving one output, so that each part is gathered straight from x; and where
// x is a Concat of channels that nothing else reads, its operands take the place of x, so that
// the shuffle reads the parts where they lie and the Concat copies nothing.
void JoinChannelShuffles(ImportedGraph& graph);

}  // namespace ns_qim::runtime
