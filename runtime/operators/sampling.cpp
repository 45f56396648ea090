// The table of the operators that sample a map at computed points.
#include "runtime/operators/sampling.h"

#include <span>

namespace ns_qim::runtime {
namespace {

constexpr OperatorEntry kOperators[] = {
    {"GridSample", PrepareGridSample16, 16, 19},
    {"GridSample", PrepareGridSample20, 20, 21},
    {"RoiAlign", PrepareRoiAlign, 10, 21},
};

}  // namespace

std::span<const OperatorEntry> SamplingOperators() { return kOperators; }

}  // namespace ns_qim::runtime
