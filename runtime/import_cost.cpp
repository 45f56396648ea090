#include "runtime/import_cost.h"

namespace ns_qim::runtime {

LoadCost CostOfSplit(int64_t fileBytes, const SplitModel& split) {
  // The file's bytes may be held by the caller. The structure, once complete, is held twice while
  // it is parsed: encoded, and as messages of strings and arrays.
  const auto structure = static_cast<int64_t>(split.structure.size());
  const auto payloads = static_cast<int64_t>(split.payloads.size() * sizeof(Payload));
  return {fileBytes + 2 * structure + payloads + split.initializers * StructureCost::kParsedTensor +
              split.nodes * StructureCost::kParsedNode,
          split.initializers * (StructureCost::kConstant + StructureCost::kValue) +
              split.nodes * (StructureCost::kNode + StructureCost::kValue)};
}

}  // namespace ns_qim::runtime
