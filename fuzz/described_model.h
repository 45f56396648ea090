// What the targets for the two description formats share. Their input is the description alone.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error_code.h"
#include "store/model_info.h"

namespace ns_qim::fuzz {

// Small finite values, whether read as f32 or as f16.
const std::vector<uint8_t>& WeightsBlob();

// Takes the record that a loader has filled, with the loader's result, through Init and one Run,
// and deletes its graph.
void RunLoadedModel(ErrorCode loaded, CpuModelInfo record);

}  // namespace ns_qim::fuzz
