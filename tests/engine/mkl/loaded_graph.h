#pragma once

#include <vector>

#include "engine/mkl/mkl_network.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {

inline CpuModelInfo ModelOf(NetDescriptor& graph, std::vector<float>& weights) {
  return {.name = "test",
          .version = "",
          .graph = &graph,
          .weights = {TensorType::F32, weights.data(), static_cast<uint32_t>(weights.size())}};
}

inline TensorMap TensorsOf(NamedValues& values) {
  TensorMap tensors;
  for (auto& [name, floats] : values) {
    tensors[name] = {TensorType::F32, floats.data(), static_cast<uint32_t>(floats.size())};
  }
  return tensors;
}

inline NamedValues OutputsOf(const HNXNetwork& network) {
  NamedValues values;
  for (const auto& [name, tensor] : network.outputs) {
    const auto* first = static_cast<const float*>(tensor.data);
    values[name].assign(first, first + tensor.count);
  }
  return values;
}

}  // namespace ns_qim::test
