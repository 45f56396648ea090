// A step built once for each layout that the runtime may hand a step that broadcasts by
// position, which picks the right one by the shapes of what it is given.
#pragma once

#include <memory>
#include <vector>

#include "runtime/operator.h"

namespace ns_qim::runtime {

struct LayoutChoice {
  std::vector<Shape> inputs;  // As they lie in memory.
  std::vector<Shape> outputs;
  std::unique_ptr<Step> step;
};

// Runs the first choice whose shapes are those given. Where none is, which the runtime's
// contract rules out, the results are set to NaN rather than left wrong. Only the choice that
// fits the shapes given to Finish is finished.
std::unique_ptr<Step> SelectByShapes(std::vector<LayoutChoice> choices);

}  // namespace ns_qim::runtime
