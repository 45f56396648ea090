// Operators of the runtime's tests alone, each small enough to trust, which show what the core
// does with the steps they return:
//   Scale    y[n, c, ...] = x * (c + 1), row-major; its claim runs channels last, and computes a
//            sum without broadcasting that alone reads its result as well, which it can write
//            over the sum's other operand.
//   Add      x + y, broadcasting by position, on any layout.
//   View     x under the shape of attribute "shape", with no step.
//   Double   2x, row-major, counting its runs.
//   Size     a constant: the number of x's elements.
//   Truncate x toward zero, as integers.
//   Positive x > 0, as truth values.
//   Picky    refused.
//   Broken   x, reporting a failed run where its first element is negative, as a library might.
#pragma once

#include <vector>

#include "runtime/preparation.h"

namespace ns_qim::test {

// With the claim of Scale or without.
const runtime::OperatorSet& TestOperators(bool withClaims);

// Runs of Double's step since the program started, at load or not.
int DoubleRuns();

// The shapes in memory that Finish gave the claimed steps of Scale since the last call.
struct FinishedShapes {
  std::vector<runtime::Shape> inputs;
  std::vector<runtime::Shape> outputs;
};
std::vector<FinishedShapes> TakeScaleFinishes();

// Runs of Scale's claimed step since the last call whose result lay over its sum's operand.
int TakeRunsOverAddend();

}  // namespace ns_qim::test
