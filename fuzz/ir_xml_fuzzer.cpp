/*
 * Loads the input as an IR description over the fixed weights and passes the outcome to the shared
 * run.
 */
#include "fuzz/described_model.h"
#include "graph/loaders/ir_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_qim;
  ModelCaches caches;
  CpuModelInfo record;
  const ErrorCode loaded = LoadIrDescription(caches, record, {data, size}, fuzz::WeightsBlob());
  fuzz::RunLoadedModel(loaded, record);
  return 0;
}
