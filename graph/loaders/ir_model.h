#pragma once

#include <cstdint>
#include <span>

#include "base/error_code.h"
#include "store/model_caches.h"
#include "store/model_info.h"

namespace ns_qim {

// Fills the record's graph and weights from the IR XML model of its name and version; the weights
// lie in `caches`. The caller owns `record.graph` whenever it is set, which a failed load may have
// done too. A failed load never sets the weights.
ErrorCode LoadIrModel(ModelCaches& caches, CpuModelInfo& record, uint32_t fileId);

// The same, from the two sections of a container that has been read already.
ErrorCode LoadIrDescription(ModelCaches& caches, CpuModelInfo& record,
                            std::span<const uint8_t> description, std::span<const uint8_t> weights);

}  // namespace ns_qim
