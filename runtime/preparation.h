// From an imported graph to a program: every node through its operator, constants folded.
#pragma once

#include <memory>
#include <vector>

#include "platform/feature_description.h"
#include "runtime/graph.h"
#include "runtime/program.h"

namespace ns_qim::runtime {

struct PreparedModel {
  std::unique_ptr<Program> program;
  // As the graph's, by value number.
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<DataType> outputTypes;
  int64_t workPerRun = 0;
  int64_t bytes = 0;  // Constants, arena and scratch.
};

// Throws Refusal for what cannot run, naming the node; std::bad_alloc when memory runs out.
PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description);

}  // namespace ns_qim::runtime
