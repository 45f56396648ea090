// From an imported graph to a program: every node through its operator, constants folded,
// layouts chosen and buffers planned.
#pragma once

#include "platform/feature_description.h"
#include "runtime/graph.h"
#include "runtime/prepared_model.h"

namespace ns_qim::runtime {

// The tables that this build defines.
const OperatorSet& BuiltInOperators();

// Throws Refusal for what cannot run, naming the node; std::bad_alloc when memory runs out.
PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description,
                      const OperatorSet& operators = BuiltInOperators());

}  // namespace ns_qim::runtime
