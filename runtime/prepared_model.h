// What a preparation works from, the operator tables, and what it gives, a program and its
// figures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/operator.h"
#include "runtime/program.h"

namespace ns_qim::runtime {

// Where the operators come from: the plain families, searched in order, and the claims of a
// primitive library.
struct OperatorSet {
  std::vector<std::span<const OperatorEntry>> families;
  std::span<const ClaimEntry> claims;
};

struct PreparedModel {
  std::unique_ptr<Program> program;
  // As the graph's, by value number; the outputs are row-major.
  std::vector<int32_t> inputs;
  // By input: whether it lies channels last, as the steps that read it want; only an image may.
  std::vector<bool> channelsLastInputs;
  std::vector<int32_t> outputs;
  std::vector<DataType> outputTypes;
  size_t steps = 0;  // Transposes included.
  int64_t workPerRun = 0;
  int64_t bytes = 0;  // Constants, arena and scratch.
};

}  // namespace ns_qim::runtime
