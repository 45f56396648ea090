#pragma once

#include <yaml-cpp/yaml.h>

#include "base/error_code.h"
#include "graph/net_descriptor.h"

namespace ns_qim {

// Appends the one layer that a node of a graph YAML description stands for, or returns a code and
// appends nothing. A key that is missing or holds the wrong kind of value throws YAML::Exception,
// and does so even if the node would have been refused as well.
ErrorCode TranslateOperator(const YAML::Node& node, NetDescriptor& graph);

}  // namespace ns_qim
