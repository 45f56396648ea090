#pragma once

#include <memory>

#include "graph/loaders/ir_model.h"
#include "graph/loaders/yaml_model.h"
#include "tests/graph/loaders/descriptions.h"

namespace ns_qim::test {

// What the loader of a description's format makes of it.
struct LoadedModel {
  explicit LoadedModel(const Description& description);

  const std::vector<float>& FloatWeights() { return caches.floatCache[WeightsKey(record.name)]; }

  ModelCaches caches;
  CpuModelInfo record;
  std::unique_ptr<NetDescriptor> graph;  // Before the result, whose load fills it.
  ErrorCode result;
};

// Loads the description and runs it on the engine. Every output has to be what the plain evaluator
// gets from `net` and its default weights.
void ExpectComputes(const Description& description, const ReferenceNet& net);

}  // namespace ns_qim::test
