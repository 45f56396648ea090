// The last part of a preparation: the steps that matter, their buffers, and the program.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layout_plan.h"
#include "runtime/prepared_model.h"

namespace ns_qim::runtime {

// Keeps the steps on which a result depends and plans their buffers; the arena and the scratch
// count against the model's bytes. `outputs` lie row-major. Takes the plan's steps and constants.
PreparedModel BuildProgram(LayoutPlan& plan, const std::vector<int32_t>& inputs,
                           const std::vector<int32_t>& outputs);

}  // namespace ns_qim::runtime
