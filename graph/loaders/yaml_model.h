#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error_code.h"
#include "store/model_caches.h"
#include "store/model_info.h"

namespace ns_qim {

class NetDescriptor;

// Fills the record's weights, fp32Weights and graph, which `graph` then owns, from the graph YAML
// model of its name and version; the weights lie in `caches`. A failed load may leave a graph too,
// but never sets the weights.
ErrorCode LoadYamlModel(ModelCaches& caches, CpuModelInfo& record,
                        std::unique_ptr<NetDescriptor>& graph, uint32_t fileId);

// The same, from the two sections of a container that has been read already.
ErrorCode LoadYamlDescription(ModelCaches& caches, CpuModelInfo& record,
                              std::unique_ptr<NetDescriptor>& graph,
                              std::span<const uint8_t> description, std::vector<uint8_t> weights);

}  // namespace ns_qim
