// What follows a layer that a kernel of the engine's own can take on as it writes the layer's
// result: a sum that it adds, which spares a pass over both terms, or a concatenation that it
// writes into, which spares a copy.
#pragma once

#include <optional>
#include <string>

#include "engine/mkl/mkl_context.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// The layer right after `layer` in the graph if it is the sum of `layer`'s result and one other
// blob, whose name goes to `addend`, and nothing later reads `layer`'s result but through that sum;
// else null.
const Layer* FollowingSum(const NetDescriptor& graph, const Layer& layer, std::string& addend);

// A part of a concatenation's result that a layer writes in place.
struct ConcatPlace {
  MKLBlob part;
  int64_t start;  // Floats from the start of the buffer.
};

// Where the first layer after `layer` to read its result is a concatenation of one image along
// the channels, which reads it once, nothing else reads it, and each of its parts takes whole
// blocks of eight channels: its part of that concatenation's result, in blocks of eight channels,
// which is made now if it does not exist yet. Else nothing.
std::optional<ConcatPlace> PlaceInConcat(const NetDescriptor& graph, MKLContext& context,
                                         const Layer& layer, const Dims& dims);

// What the result of a layer becomes: its own blob, or that of the sum right after it, with the
// addend in it.
struct SummedResult {
  std::string name;
  std::optional<MKLBlob> addend = std::nullopt;  // Of the result's dimensions.
  const Layer* sum = nullptr;  // Which a kernel that adds the addend computes too.
  // Nothing reads the addend's buffer after the sum, under any name, and nothing outside the
  // network holds it: a kernel that reads each addend just before it writes the result there may
  // write the result over the addend.
  bool addendFree = false;
};

// The FollowingSum of `layer` where its addend has the dimensions `dims`; else the layer's own
// result.
SummedResult ResultWithSum(const NetDescriptor& graph, const MKLContext& context,
                           const Layer& layer, const Dims& dims);

}  // namespace ns_qim
