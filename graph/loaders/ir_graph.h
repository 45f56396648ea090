#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <span>
#include <vector>

#include "base/error_code.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

constexpr ErrorCode kMalformedIr = Code(0xFFBFFFBC);

// Fills `graph` from the document, and appends the constants of its layers, cut from `blob`, to
// `weights` in the order in which the engine takes parameters. Unknown layer types are skipped.
// After a failure the graph holds the layers before the faulty one.
ErrorCode ParseIrXml(const pugi::xml_document& document, std::span<const uint8_t> blob,
                     NetDescriptor& graph, std::vector<float>& weights);

}  // namespace ns_qim
