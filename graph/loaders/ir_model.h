#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error_code.h"
#include "store/model_caches.h"
#include "store/model_info.h"

namespace ns_qim {

class NetDescriptor;

// Fills the record's weights and its graph, which `graph` then owns, from the IR XML model of its
// name and version; the weights lie in `caches`. A failed load may leave a graph too, but never
// sets the weights.
ErrorCode LoadIrModel(ModelCaches& caches, CpuModelInfo& record,
                      std::unique_ptr<NetDescriptor>& graph, uint32_t fileId);

// The same, from the two sections of a container that has been read already.
ErrorCode LoadIrDescription(ModelCaches& caches, CpuModelInfo& record,
                            std::unique_ptr<NetDescriptor>& graph,
                            std::span<const uint8_t> description, std::span<const uint8_t> weights);

}  // namespace ns_qim
