// Operators of the runtime's tests alone, each small enough to trust, which show what the core
// does with the steps they return:
//   Scale    y[n, c, ...] = x * (c + 1), row-major; its claim runs channels last.
//   Add      x + y, broadcasting by position, on any layout.
//   View     x under the shape of attribute "shape", with no step.
//   Double   2x, row-major, counting its runs.
//   Size     a constant: the number of x's elements.
//   Truncate x toward zero, as integers.
//   Positive x > 0, as truth values.
//   Picky    refused.
#pragma once

#include "runtime/preparation.h"

namespace ns_qim::test {

// With the claim of Scale or without.
const runtime::OperatorSet& TestOperators(bool withClaims);

// Runs of Double's step since the program started, at load or not.
int DoubleRuns();

}  // namespace ns_qim::test
