// Model-local functions, as exporters write a module of the network once and call it where it
// is used: each call is replaced by the function's nodes before the graph is read, so that the
// rest of the runtime sees only operators.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>

namespace ns_qim::runtime {

// Replaces every node of the graph and of its subgraphs that calls one of the model's functions
// by that function's nodes, calls within them included. The function's inputs and outputs become
// the call's operands and results (an operand or a result that the call leaves out is absent, or
// a value of its own), its other values take names that no other value of the model has, and an
// attribute that refers to one of the function's attributes takes the call's, or is left out
// where the call has none. Throws Refusal for a function that calls itself, directly or not, one
// defined twice or importing another version of the standard operators than the model, a call
// with more operands or results than the function has, calls nested more than 64 deep, more
// nodes in all than the runtime reads, or added nodes beyond the room.
// `standardOpset` is the model's import of the standard operators; `roomBytes` is what the nodes
// that the calls add may take in memory, as parsed messages hold them. Returns what they take.
int64_t InlineLocalFunctions(onnx::ModelProto& model, int standardOpset, int64_t roomBytes);

}  // namespace ns_qim::runtime
