#pragma once

// Stand-ins for trained weights and real inputs. A seed gives the same values on every machine.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/net_descriptor.h"
#include "tests/support/plain_evaluator.h"

namespace ns_qim::test {

// The floats that a layer, or a whole graph, takes from a weights file. Like SeededWeights, these
// throw a std::exception for a layer whose shapes give no count.
size_t ParameterCount(const Layer& layer);
size_t ParameterCount(const NetDescriptor& graph);

// A whole f32 weights file. Each tensor is scaled by its fan-in, so that with inputs of about unit
// size the activations neither vanish nor saturate and a fault in any layer reaches the outputs.
std::vector<float> SeededWeights(const NetDescriptor& graph, uint32_t seed = 1);

// Uniform between -1 and 1.
std::vector<float> SeededValues(size_t count, uint32_t seed);
NamedValues SeededInputs(const NetDescriptor& graph, uint32_t seed = 2);

}  // namespace ns_qim::test
