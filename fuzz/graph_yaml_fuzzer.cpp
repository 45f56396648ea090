/*
 * Loads the input as a YAML description over a fixed weights blob, then passes the record and the
 * load's result to the shared run.
 */
#include <memory>

#include "fuzz/described_model.h"
#include "graph/loaders/yaml_model.h"
#include "graph/net_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_qim;
  ModelCaches caches;
  CpuModelInfo record;
  std::unique_ptr<NetDescriptor> graph;
  const ErrorCode loaded =
      LoadYamlDescription(caches, record, graph, {data, size}, fuzz::WeightsBlob());
  fuzz::RunLoadedModel(loaded, record);
  return 0;
}
