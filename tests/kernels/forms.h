#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/guarded_planes.h"

namespace ns_qim::test {

// A kernel with its arguments, ready to run. Gives the kernel's total, or 0.
using Call = std::function<uint32_t()>;

// Takes a kernel's planes for w x h pixels from the set.
using Binder = std::function<Call(GuardedPlanes& planes, int w, int h)>;

// The sizes first, first + step and so on.
struct Sizes {
  int first;
  int step = 1;
};

struct Form {
  std::string name;
  uint32_t feature;  // The CpuFeatures bit it needs; 0 for portable code.
  Sizes widths;
  Sizes heights;
  Binder kernel;
  Binder reference;
};

// Every form of this architecture, for the tests and the benchmarks.
const std::vector<Form>& AllForms();

}  // namespace ns_qim::test
