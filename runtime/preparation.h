// From an imported graph to a program: every node through its operator, constants folded,
// layouts chosen and buffers planned.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/feature_description.h"
#include "runtime/graph.h"
#include "runtime/program.h"

namespace ns_qim::runtime {

// Where the operators come from: the plain families, searched in order, and the claims of a
// primitive library.
struct OperatorSet {
  std::vector<std::span<const OperatorEntry>> families;
  std::span<const ClaimEntry> claims;
};

// The tables that this build defines.
const OperatorSet& BuiltInOperators();

struct PreparedModel {
  std::unique_ptr<Program> program;
  // As the graph's, by value number; the outputs are row-major.
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<DataType> outputTypes;
  size_t steps = 0;  // Transposes included.
  int64_t workPerRun = 0;
  int64_t bytes = 0;  // Constants, arena and scratch.
};

// Throws Refusal for what cannot run, naming the node; std::bad_alloc when memory runs out.
PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description,
                      const OperatorSet& operators = BuiltInOperators());

}  // namespace ns_qim::runtime
