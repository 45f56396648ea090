#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error_code.h"
#include "store/model_caches.h"
#include "store/model_info.h"

namespace ns_qim {

// Fills the record's graph, weights and fp32Weights from the graph YAML model of its name and
// version; the weights lie in `caches`. The caller owns `record.graph` whenever it is set, which a
// failed load may have done too. A failed load never sets the weights.
ErrorCode LoadYamlModel(ModelCaches& caches, CpuModelInfo& record, uint32_t fileId);

// The same, from the two sections of a container that has been read already.
ErrorCode LoadYamlDescription(ModelCaches& caches, CpuModelInfo& record,
                              std::span<const uint8_t> description, std::vector<uint8_t> weights);

}  // namespace ns_qim
