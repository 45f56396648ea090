// The step of an If whose condition is known only when the model runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/operator.h"
#include "runtime/program.h"

namespace ns_qim::runtime {

// A branch prepared at load as a program of its own, with its own arena.
struct BranchProgram {
  std::unique_ptr<Program> program;
  std::vector<int32_t> inputs;   // The program's values that the step fills before it runs.
  std::vector<size_t> operands;  // For each, the step's input that holds its elements.
  std::vector<int32_t> outputs;  // Row-major, as the step's outputs.
};

// Takes the condition, a single boolean, as its first input and any captured values after it, all
// row-major. Each run copies the captured values into the branch that the condition picks, runs
// it and copies its results out: the branches never share memory with the enclosing program.
std::unique_ptr<Step> MakeBranchStep(BranchProgram whenTrue, BranchProgram whenFalse);

}  // namespace ns_qim::runtime
