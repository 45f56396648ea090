// Reading an ONNX model into the runtime's graph.
#pragma once

#include <cstdint>
#include <span>

#include "platform/feature_description.h"
#include "runtime/graph.h"
#include "runtime/onnx_payloads.h"

namespace ns_qim::runtime {

constexpr int kFirstOpset = 7;
constexpr int kLastOpset = 21;

// Checks what no operator can: that the bytes are a model of the standard operators at an opset
// from kFirstOpset to kLastOpset, whose inputs are those described and whose outputs include them,
// whose tensors hold what their extents promise, and whose nodes read only values produced before
// them. Constant nodes become constants. Reads each weight once, where it lies in `bytes`, which
// must stay as they are until the import returns. Throws Refusal.
ImportedGraph ImportOnnx(const ModelBytes& bytes, const ModelDescription& description);
ImportedGraph ImportOnnx(std::span<const uint8_t> bytes, const ModelDescription& description);

}  // namespace ns_qim::runtime
